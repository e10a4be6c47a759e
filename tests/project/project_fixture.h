// A private working directory for the tests of installed state: the code
// under test works relative to the working directory, as the tool does.
#pragma once

#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "support/process.h"

namespace vex::project {

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("vex-project-test-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(*dir));
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(Path("work"));
    std::filesystem::current_path(Path("work"));
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // A path below the test's root (the working directory is "work").
  std::string Path(const std::string& rel) const { return dir_->path() + "/" + rel; }

  std::optional<base::TempDir> dir_;
  std::filesystem::path old_cwd_;
};

}  // namespace vex::project
