#include "auth/config.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/env_guard.h"
#include "base/files.h"
#include "support/process.h"

namespace vex::auth {
namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("vex-config-test-");
    ASSERT_TRUE(dir.ok());
    home_.emplace(std::move(dir).value());
    env_.Set("HOME", home_->path());
    path_ = home_->path() + "/.vex-skill/config.json";
  }
  void WriteConfig(const std::string& content) { testing::WriteTestFile(path_, content, 0600); }

  EnvGuard env_;
  std::optional<base::TempDir> home_;
  std::string path_;
};

InstanceConfig Instance(std::string registry, std::string ns, std::string user, std::string pass) {
  InstanceConfig i;
  i.registry = std::move(registry);
  i.namespace_ = std::move(ns);
  i.username = std::move(user);
  i.password = std::move(pass);
  return i;
}

TEST_F(ConfigFileTest, PathsFollowHome) {
  EXPECT_EQ(*GetConfigDir(), home_->path() + "/.vex-skill");
  EXPECT_EQ(*GetConfigPath(), path_);
}

TEST_F(ConfigFileTest, EmptyOrUnsetHomeIsAnError) {
  for (bool unset : {true, false}) {
    if (unset) {
      env_.Unset("HOME");
    } else {
      env_.Set("HOME", "");
    }
    auto config = LoadMultiConfig();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.status().message().rfind("failed to get home directory: ", 0), 0u);
    MultiInstanceConfig empty;
    EXPECT_EQ(empty.Save().message().rfind("failed to get home directory: ", 0), 0u);
  }
}

TEST_F(ConfigFileTest, MissingFileIsEmptyAndNotCreated) {
  auto config = LoadMultiConfig();
  ASSERT_TRUE(config.ok()) << config.status().message();
  EXPECT_EQ(config->current, "");
  EXPECT_TRUE(config->instances.empty());
  EXPECT_FALSE(std::filesystem::exists(home_->path() + "/.vex-skill"));
}

TEST_F(ConfigFileTest, SaveWritesExactFormat) {
  mode_t old_mask = ::umask(022);
  MultiInstanceConfig config;
  InstanceConfig work = Instance("r.example.com", "team<1>", "alice", "p&w");
  ASSERT_TRUE(config.AddInstance("work", &work).ok());
  InstanceConfig partial = Instance("", "ns", "", "");
  ASSERT_TRUE(config.AddInstance("a-first", &partial).ok());
  ASSERT_TRUE(config.Save().ok());
  EXPECT_EQ(base::ReadFile(path_).value(), R"({
  "current": "work",
  "instances": {
    "a-first": {
      "namespace": "ns"
    },
    "work": {
      "registry": "r.example.com",
      "namespace": "team\u003c1\u003e",
      "username": "alice",
      "password": "p\u0026w"
    }
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_->path() + "/.vex-skill").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::umask(old_mask);

  auto loaded = LoadMultiConfig();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->current, "work");
  EXPECT_EQ(*loaded->instances.at("work"), Instance("r.example.com", "team<1>", "alice", "p&w"));
}

TEST_F(ConfigFileTest, SaveOfEmptyConfigIsBraces) {
  ASSERT_TRUE(MultiInstanceConfig{}.Save().ok());
  EXPECT_EQ(base::ReadFile(path_).value(), "{}");
}

TEST_F(ConfigFileTest, SaveKeepsModeOfExistingFile) {
  WriteConfig("{}");
  ::chmod(path_.c_str(), 0640);
  ASSERT_TRUE(MultiInstanceConfig{}.Save().ok());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConfigFileTest, LoadsLooseShapes) {
  struct Case {
    std::string content;
    std::string current;
    size_t instances;
  } cases[] = {
      {"{}", "", 0},
      {"null", "", 0},
      {R"({"current": "x"})", "x", 0},
      {R"({"current": "x", "instances": null})", "x", 0},
      {R"({"CURRENT": "a", "Instances": {"a": {"REGISTRY": "r"}, "b": null}, "extra": [1, 2]})", "a", 2},
  };
  for (const auto& c : cases) {
    WriteConfig(c.content);
    auto config = LoadMultiConfig();
    ASSERT_TRUE(config.ok()) << c.content << ": " << config.status().message();
    EXPECT_EQ(config->current, c.current) << c.content;
    EXPECT_EQ(config->instances.size(), c.instances) << c.content;
  }
}

TEST_F(ConfigFileTest, NullInstanceCountsAsEmptyAndIsWrittenBackAsNull) {
  WriteConfig(R"({"current": "b", "instances": {"b": null}})");
  auto config = LoadMultiConfig();
  ASSERT_TRUE(config.ok());
  auto current = config->GetCurrentInstance();
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->name, "b");
  EXPECT_EQ(current->instance, InstanceConfig{});
  EXPECT_EQ(config->Encode(), "{\n  \"current\": \"b\",\n  \"instances\": {\n    \"b\": null\n  }\n}");
}

TEST_F(ConfigFileTest, LoadRejectsWrongTypesAndMalformedJson) {
  const std::string cases[] = {
      R"({"current": 1})",
      R"({"instances": []})",
      R"({"instances": {"a": "x"}})",
      R"({"instances": {"a": {"password": 12}}})",
      R"([])",
      R"({"current": )",
      "",
  };
  for (const auto& content : cases) {
    WriteConfig(content);
    auto config = LoadMultiConfig();
    ASSERT_FALSE(config.ok()) << content;
    EXPECT_EQ(config.status().message().rfind("failed to parse config file: ", 0), 0u)
        << config.status().message();
  }
}

// A malformed file is named with the position and the reason; its text,
// which holds passwords, is never quoted.
TEST_F(ConfigFileTest, MalformedFileErrorNamesFileAndPositionButNoContent) {
  const std::string secret = "S3cretPassw0rd";
  testing::RegisterSecret(secret);
  struct Case {
    std::string content, want;
  } cases[] = {
      {"{\n  \"instances\": {\"p\": {\"password\": \"" + secret + "\\q\"}}\n}",
       "parse error at line 2, column 51: syntax error while parsing value - invalid string: forbidden "
       "character after backslash"},
      {"{\"instances\": {\"p\": {\"password\": \"" + secret + "\nmore\"}}}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: control "
       "character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\"instances\": {\"p\": {\"password\": " + secret + "}}}",
       "parse error at line 1, column 34: syntax error while parsing value - invalid literal"},
      {"{\"instances\": {\"p\": {\"password\": [\"" + secret + "\"]}}}",
       "cannot unmarshal array into field \"password\" of type string"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.content);
    auto config = LoadMultiConfig();
    ASSERT_FALSE(config.ok()) << c.content;
    EXPECT_EQ(config.status().message(), "failed to parse config file: " + path_ + ": " + c.want);
    EXPECT_EQ(config.status().message().find(secret), std::string::npos);
  }
}

TEST_F(ConfigFileTest, UnreadableFileIsReadError) {
  std::filesystem::create_directories(path_);
  auto config = LoadMultiConfig();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.status().message().rfind("failed to read config file: ", 0), 0u);
}

// A FIFO would block every command at start-up; a huge file would be read whole.
TEST_F(ConfigFileTest, FifoOrHugeFileIsRefusedWithoutReading) {
  std::filesystem::create_directories(home_->path() + "/.vex-skill");
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto fifo = LoadMultiConfig();
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.status().message(), "failed to read config file: read " + path_ + ": not a regular file");
  std::filesystem::remove(path_);
  WriteConfig("{}");
  std::filesystem::resize_file(path_, kMaxConfigFileBytes + 1);
  auto huge = LoadMultiConfig();
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.status().message(), "failed to read config file: read " + path_ + ": file larger than " +
                                         std::to_string(kMaxConfigFileBytes) + " bytes");
}

TEST(MultiInstanceConfigTest, CurrentInstanceErrors) {
  MultiInstanceConfig config;
  EXPECT_EQ(config.GetCurrentInstance().status().message(), "no current instance selected");
  config.current = "gone";
  EXPECT_EQ(config.GetCurrentInstance().status().message(), "current instance 'gone' not found");
}

TEST(MultiInstanceConfigTest, AddInstanceRules) {
  MultiInstanceConfig config;
  InstanceConfig one = Instance("r1", "", "", "");
  EXPECT_EQ(config.AddInstance("", &one).message(), "instance name cannot be empty");
  EXPECT_EQ(config.AddInstance("x", nullptr).message(), "instance config cannot be nil");
  ASSERT_TRUE(config.AddInstance("one", &one).ok());
  EXPECT_EQ(config.current, "one");
  InstanceConfig two = Instance("r2", "", "", "");
  ASSERT_TRUE(config.AddInstance("two", &two).ok());
  EXPECT_EQ(config.current, "one");
  EXPECT_EQ(config.AddInstance("one", &two).message(), "instance 'one' already exists");
  EXPECT_EQ(config.instances.at("one")->registry, "r1");

  // With instances present but none current, a new one does not become current.
  config.current.clear();
  InstanceConfig three;
  ASSERT_TRUE(config.AddInstance("three", &three).ok());
  EXPECT_EQ(config.current, "");
}

TEST(MultiInstanceConfigTest, RemoveAndUse) {
  MultiInstanceConfig config;
  InstanceConfig i;
  ASSERT_TRUE(config.AddInstance("a", &i).ok());
  ASSERT_TRUE(config.AddInstance("b", &i).ok());
  EXPECT_EQ(config.UseInstance("c").message(), "instance 'c' not found");
  ASSERT_TRUE(config.UseInstance("b").ok());
  EXPECT_EQ(config.current, "b");
  EXPECT_EQ(config.RemoveInstance("c").message(), "instance 'c' not found");
  ASSERT_TRUE(config.RemoveInstance("b").ok());
  EXPECT_EQ(config.current, "");
  EXPECT_EQ(config.instances.size(), 1u);
  ASSERT_TRUE(config.RemoveInstance("a").ok());
  EXPECT_EQ(config.Encode(), "{}");
}

TEST(ConfigTest, ToConfigAndCredentials) {
  Config c = Instance("r", "n", "u", "p").ToConfig();
  EXPECT_EQ(c.registry, "r");
  EXPECT_EQ(c.namespace_, "n");
  EXPECT_TRUE(c.HasCredentials());
  EXPECT_FALSE(Instance("r", "n", "u", "").ToConfig().HasCredentials());
  EXPECT_FALSE(Instance("r", "n", "", "p").ToConfig().HasCredentials());
}

}  // namespace
}  // namespace vex::auth
