// The tool's User-Agent and the opening of repository handles.
#include "registry/useragent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace vex::registry {
namespace {

// Sets or unsets an environment variable for one test, restoring it after.
class ScopedEnv {
 public:
  // No value unsets the variable, while an empty string sets it to empty; the tables below need
  // both states.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An old value that was empty is put back as empty, and a variable that did not exist is
    // removed again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass constants.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserAgentTest, BuildTable) {
  struct Case {
    std::optional<std::string> user_agent, compat;
    std::string version, want;
  };
  // A non-empty user agent wins and goes first unchanged, and the compat value is then ignored.
  // Otherwise the compat value is cleaned into a token and goes first. The tool's own name and
  // version come last in each case, with "dev" for an empty version. A compat value of "()" has
  // nothing left after cleaning, so its place and the space after it disappear too.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "1.0.0-f5ef75ec", "vex-skill/1.0.0-f5ef75ec"},
      {"", "", "1.0.0-f5ef75ec", "vex-skill/1.0.0-f5ef75ec"},
      {std::nullopt, std::nullopt, "", "vex-skill/dev"},
      {"my-ide/2.1 (x64)", "my tool", "1.0.0-f5ef75ec", "my-ide/2.1 (x64) vex-skill/1.0.0-f5ef75ec"},
      {" spaced ", std::nullopt, "1", " spaced  vex-skill/1"},  // sent exactly as given
      {std::nullopt, "my tool", "1.0.0-f5ef75ec", "my-tool vex-skill/1.0.0-f5ef75ec"},
      {"", "  my  tool  ", "1.0.0-f5ef75ec", "my-tool vex-skill/1.0.0-f5ef75ec"},
      {std::nullopt, "()", "1.0.0-f5ef75ec", "vex-skill/1.0.0-f5ef75ec"},
  };
  for (const auto& c : cases) {
    // Both guards live for one pass of the loop, so a case never sees the values of the one
    // before.
    ScopedEnv ua(kUserAgentEnv, c.user_agent);
    ScopedEnv compat(kCompatModeEnv, c.compat);
    EXPECT_EQ(BuildUserAgent(c.version), c.want)
        << c.user_agent.value_or("<unset>") << " / " << c.compat.value_or("<unset>");
  }
}

TEST(UserAgentTest, SanitizeTokenTable) {
  // Each run of bytes that a token may not hold becomes one dash, and none is left at either end.
  // In "my tool (beta)" the space and the opening bracket together give a single dash and the
  // closing bracket gives none, hence "my-tool-beta". A character of several UTF-8 bytes also
  // counts as one run, and text with no allowed byte ends up empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my tool (beta)", "my-tool-beta"},
      {"a/b:c", "a-b-c"},
      {"ünïcödé", "n-c-d"},
      {"日本語", ""},
      {"abc日本語def", "abc-def"},
      {"\"(),/:;<=>?@[\\]{}", ""},
      {"tab\there\nnewline\x7f", "tab-here-newline"},
      {"keep!#$%&'*+-.^_`|~", "keep!#$%&'*+-.^_`|~"},
      {"\xff\xfe bad utf8", "bad-utf8"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeUAToken(in), want) << in;
}

TEST(UserAgentTest, TokenCharacters) {
  std::string allowed;
  // The counter is an int because an unsigned char would wrap to 0 before reaching 256 and the
  // loop would not end. Going up through the byte values is also why the expected string stands in
  // ASCII order; bytes from 128 on must be refused.
  for (int c = 0; c < 256; ++c) {
    if (isTChar(static_cast<unsigned char>(c))) allowed += static_cast<char>(c);
  }
  EXPECT_EQ(allowed, "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
}

TEST(UserAgentTest, HTTPClientCarriesTheUserAgent) {
  auto client = NewHTTPClientWithUA({}, "my-ide/2 vex-skill/1");
  EXPECT_EQ(client->user_agent(), "my-ide/2 vex-skill/1");

  // A forbidden character fails the request before anything is sent; the
  // host below does not exist, so a sent request would fail differently.
  auto bad = NewHTTPClientWithUA({}, "line\nbreak vex-skill/1");
  registry::HttpRequest req;
  req.url = "https://vex-skill-test.invalid/v2/";
  // The caller's value is valid, so the refusal below can only concern the client's own: it takes
  // the place of whatever the caller set.
  registry::SetHeader(req.headers, "User-Agent", "callers-own");
  auto resp = bad->Do({}, req);
  ASSERT_FALSE(resp.ok());
  // The message names the header but does not repeat its value, which here would have put a line
  // break into the error text.
  EXPECT_EQ(resp.status().message(),
            "Get \"https://vex-skill-test.invalid/v2/\": invalid header field value for \"User-Agent\"");
  EXPECT_EQ(registry::FindHeader(req.headers, "User-Agent"),
            "callers-own");  // the caller's request is untouched
}

TEST(NewAuthenticatedRepoTest, ReferenceValidation) {
  struct Case {
    std::string registry, ns, name;
    std::string error;  // empty: accepted
  };
  // The three parts are joined with slashes and parsed as one reference, so a stray slash shows up
  // as a bad repository. "registry.example.com/" gives a double slash, and the split at the first
  // one leaves "/team/my-skill"; an empty namespace leaves "/my-skill" in the same way.
  const std::vector<Case> cases = {
      {"registry.example.com", "team", "my-skill", ""},
      {"localhost:5000", "a/b", "x_y.z", ""},
      {"", "team", "my-skill", "failed to create repository: invalid reference: invalid registry \"\""},
      {"registry.example.com/", "team", "my-skill",
       "failed to create repository: invalid reference: invalid repository \"/team/my-skill\""},
      {"https://registry.example.com", "team", "my-skill",
       "failed to create repository: invalid reference: invalid repository "
       "\"/registry.example.com/team/my-skill\""},
      {"registry.example.com", "", "my-skill",
       "failed to create repository: invalid reference: invalid repository \"/my-skill\""},
      {"registry.example.com", "Team", "my-skill",
       "failed to create repository: invalid reference: invalid repository \"Team/my-skill\""},
      {"reg istry", "team", "my-skill",
       "failed to create repository: invalid reference: invalid registry \"reg istry\""},
  };
  for (const auto& c : cases) {
    auto repo = NewAuthenticatedRepo(c.registry, c.ns, c.name, "u", "p", "1.0.0-f5ef75ec");
    if (c.error.empty()) {
      ASSERT_TRUE(repo.ok()) << repo.status().message();
      EXPECT_EQ((*repo)->reference().registry, c.registry);
      EXPECT_EQ((*repo)->reference().repository, c.ns + "/" + c.name);
      // The handle stands for a whole repository, so it carries neither tag nor digest.
      EXPECT_EQ((*repo)->reference().reference, "");
    } else {
      ASSERT_FALSE(repo.ok()) << c.registry << "/" << c.ns << "/" << c.name;
      EXPECT_EQ(repo.status().message(), c.error);
    }
  }
}

TEST(NewAuthenticatedRepoTest, DockerHubIsAddressedByItsAPIHost) {
  auto repo = NewAuthenticatedRepo("docker.io", "library", "my-skill", "u", "p", "1.0.0-f5ef75ec");
  ASSERT_TRUE(repo.ok()) << repo.status().message();
  // The reference keeps the name the user gave. Only the request URL, visible in the error below,
  // uses the API host, so the two must not be taken for each other.
  EXPECT_EQ((*repo)->reference().registry, "docker.io");
  // A cancelled operation fails before sending, naming the URL it would use.
  registry::Context ctx;
  ctx.cancelled->store(true);
  auto tags = (*repo)->Tags(ctx);
  ASSERT_FALSE(tags.ok());
  EXPECT_EQ(tags.status().message(),
            "Get \"https://registry-1.docker.io/v2/library/my-skill/tags/list\": context canceled");
}

}  // namespace
}  // namespace vex::registry
