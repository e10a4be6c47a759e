// The packer and the unpacker in process, against a repository held in
// memory: a published tree installs as the same tree, the artifact carries
// the skill's type and annotations, and a layer that is not the one the
// manifest names is never extracted.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "oci/packer.h"
#include "oci/unpacker.h"
#include "registry/memory_target.h"
#include "skill/artifact.h"
#include "support/process.h"

namespace vex::oci {
namespace {

namespace fs = std::filesystem;
using testing::WriteTestFile;

// Every regular file below root: relative path -> (content, executable).
std::map<std::string, std::pair<std::string, bool>> Tree(const std::string& root) {
  std::map<std::string, std::pair<std::string, bool>> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
    tree[fs::relative(e.path(), root).string()] = {*base::ReadFile(e.path().string()),
                                                   (st.st_mode & 0100) != 0};
  }
  return tree;
}

class InProcessTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("in-process-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(*dir));
    skill_ = dir_->path() + "/my-skill";
    WriteTestFile(skill_ + "/SKILL.md",
                  "---\nname: my-skill\ndescription: Does things\nlicense: MIT\n---\n# My skill\n");
    WriteTestFile(skill_ + "/scripts/run.sh", "#!/bin/sh\necho hi\n", 0755);
    WriteTestFile(skill_ + "/assets.tar.gz", "not the layer");
    WriteTestFile(skill_ + "/docs/deep/notes.txt", std::string(300000, 'n'));
  }

  base::Result<std::string> Publish(const std::string& version) {
    Packer packer = NewPacker(PackerConfig{.SourceDir = skill_,
                                           .Namespace = "skills",
                                           .Name = "my-skill",
                                           .Version = version,
                                           .OpenRemote = Opener()});
    return packer.Push(registry::Context{});
  }

  base::Status Install(const std::string& version, const std::string& out) {
    Unpacker unpacker = NewUnpacker(UnpackerConfig{.Namespace = "skills",
                                                   .Name = "my-skill",
                                                   .Version = version,
                                                   .OutputDir = out,
                                                   .OpenRemote = Opener()});
    return unpacker.Pull(registry::Context{});
  }

  // Hands out the one repository of the test, as a registry would.
  RemoteOpener Opener() {
    return [this](const RemoteParams&) -> base::Result<std::shared_ptr<registry::Target>> {
      return std::shared_ptr<registry::Target>(memory_);
    };
  }

  std::optional<base::TempDir> dir_;
  std::string skill_;
  std::shared_ptr<registry::MemoryTarget> memory_ = std::make_shared<registry::MemoryTarget>();
  registry::MemoryTarget& target_ = *memory_;
};

TEST_F(InProcessTransferTest, PublishedTreeInstallsAsTheSameTree) {
  auto digest = Publish("1.0.0");
  ASSERT_TRUE(digest.ok()) << digest.status().message();

  auto manifest = base::json::Parse(target_.Content(*digest));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ((*manifest)["artifactType"], std::string(skill::kArtifactTypeSkill));
  ASSERT_EQ((*manifest)["layers"].size(), 1u);
  EXPECT_EQ((*manifest)["layers"][0]["mediaType"], std::string(skill::kMediaTypeSkillLayer));
  const auto& annotations = (*manifest)["annotations"];
  EXPECT_EQ(annotations[std::string(skill::kAnnotationSkillName)], "my-skill");
  EXPECT_EQ(annotations[std::string(skill::kAnnotationSkillVersion)], "1.0.0");
  EXPECT_EQ(annotations[std::string(skill::kAnnotationSkillDescription)], "Does things");
  EXPECT_EQ(annotations[std::string(skill::kAnnotationSkillLicense)], "MIT");

  const std::string out = dir_->path() + "/installed";
  base::Status st = Install("1.0.0", out);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Tree(out), Tree(skill_));
  EXPECT_TRUE(Tree(out)["scripts/run.sh"].second);
}

TEST_F(InProcessTransferTest, LayerThatIsNotTheNamedOneIsNeverExtracted) {
  auto digest = Publish("1.0.0");
  ASSERT_TRUE(digest.ok()) << digest.status().message();
  auto manifest = base::json::Parse(target_.Content(*digest));
  ASSERT_TRUE(manifest.ok());
  const std::string layer = (*manifest)["layers"][0]["digest"];
  target_.PutBlob(layer, "a different layer");

  const std::string out = dir_->path() + "/installed";
  base::Status st = Install("1.0.0", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("failed to pull artifact: failed to perform \"Fetch\" on source: " + layer, 0),
            0u)
      << st.message();
  EXPECT_TRUE(Tree(out).empty());
}

TEST_F(InProcessTransferTest, MissingVersionIsNotFound) {
  base::Status st = Install("9.9.9", dir_->path() + "/installed");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.IsNotFound()) << st.message();
  EXPECT_EQ(st.message(),
            "failed to pull artifact: failed to perform \"FetchReference\" on source: 9.9.9: not found");
}

}  // namespace
}  // namespace vex::oci
