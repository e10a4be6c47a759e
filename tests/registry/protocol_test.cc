// Header parsers and URL helpers of the registry client, as tables.
#include <gtest/gtest.h>

#include "registry/challenge.h"
#include "registry/errors.h"
#include "registry/url.h"

namespace vex::registry {
namespace {

struct ChallengeCase {
  std::string header;
  std::vector<Challenge> want;
};

TEST(ChallengeParserTest, Table) {
  const std::vector<ChallengeCase> cases = {
      {R"(Basic realm="basic-realm")", {{"basic", {{"realm", "basic-realm"}}}}},
      {R"(Bearer realm="https://127.0.0.1:5001/token",service="harness-registry",scope="repository:ns/my-skill:pull,push",error="insufficient_scope")",
       {{"bearer",
         {{"realm", "https://127.0.0.1:5001/token"},
          {"service", "harness-registry"},
          {"scope", "repository:ns/my-skill:pull,push"},
          {"error", "insufficient_scope"}}}}},
      // Scheme and parameter names are case-insensitive; spaces around '=' and ',' are allowed.
      {R"(BEARER Realm = "r" , Service=svc)", {{"bearer", {{"realm", "r"}, {"service", "svc"}}}}},
      // Escapes inside quoted strings.
      {R"(Basic realm="a \"quoted\" \\ realm")", {{"basic", {{"realm", R"(a "quoted" \ realm)"}}}}},
      // Several challenges in one value; commas inside quotes belong to the value.
      {R"(Bearer realm="https://a/t",scope="repository:a:pull,push repository:b:pull", Basic realm="x,y")",
       {{"bearer", {{"realm", "https://a/t"}, {"scope", "repository:a:pull,push repository:b:pull"}}},
        {"basic", {{"realm", "x,y"}}}}},
      {"Negotiate", {{"negotiate", {}}}},
      {"Negotiate, Basic realm=r", {{"negotiate", {}}, {"basic", {{"realm", "r"}}}}},
      {"", {}},
      // An unterminated quote keeps what came before it.
      {R"(Basic realm="open)", {{"basic", {}}}},
  };
  for (const auto& c : cases) {
    std::vector<Challenge> got = ParseChallenges(c.header);
    ASSERT_EQ(got.size(), c.want.size()) << c.header;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].scheme, c.want[i].scheme) << c.header;
      EXPECT_EQ(got[i].params, c.want[i].params) << c.header;
    }
  }
}

TEST(ScopeTest, NormalizeMergesActionsPerResource) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"repository:ns/a:pull", "repository:ns/a:push"}, {"repository:ns/a:pull,push"}},
      {{"repository:ns/a:push,pull", "repository:ns/a:pull"}, {"repository:ns/a:pull,push"}},
      {{"repository:ns/b:pull", "repository:ns/a:pull,push"},
       {"repository:ns/a:pull,push", "repository:ns/b:pull"}},
      {{"repository:ns/a:pull", "repository:ns/a:*"}, {"repository:ns/a:*"}},
      // A port in the resource name stays with the name: the actions follow the last colon.
      {{"repository:host:5000/a:pull"}, {"repository:host:5000/a:pull"}},
      {{"odd", "", "odd"}, {"odd"}},
      {{"registry:catalog:*"}, {"registry:catalog:*"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeScopes(in), want);
}

TEST(LinkHeaderTest, Table) {
  struct Case {
    std::string link;
    std::string target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"(</v2/ns/a/tags/list?last=b&n=2>; rel="next")", "/v2/ns/a/tags/list?last=b&n=2", ""},
      {"<https://other/v2/x?n=1>", "https://other/v2/x?n=1", ""},
      {"/v2/ns/a/tags/list", "", R"(invalid next link "/v2/ns/a/tags/list": missing '<')"},
      {"</v2/ns/a/tags/list; rel=\"next\"", "",
       R"(invalid next link "</v2/ns/a/tags/list; rel=\"next\"": missing '>')"},
  };
  for (const auto& c : cases) {
    auto got = ParseNextLink(c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.target);
    } else {
      ASSERT_FALSE(got.ok()) << c.link;
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

TEST(URLTest, ResolveAppendAndHosts) {
  EXPECT_EQ(*ResolveURL("https://h:5000/v2/ns/a/tags/list", "/v2/ns/a/tags/list?last=x"),
            "https://h:5000/v2/ns/a/tags/list?last=x");
  EXPECT_EQ(*ResolveURL("https://h:5000/v2/ns/a/blobs/uploads/", "https://h:5000/v2/u?_state=1"),
            "https://h:5000/v2/u?_state=1");
  EXPECT_EQ(*ResolveURL("https://h/v2/ns/a/tags/list", "?n=2"), "https://h/v2/ns/a/tags/list?n=2");

  EXPECT_EQ(AppendQuery("https://h/v2/u?_state=abc", "digest", "sha256:12"),
            "https://h/v2/u?_state=abc&digest=sha256%3A12");
  EXPECT_EQ(AppendQuery("https://h/v2/u", "digest", "sha256:12"), "https://h/v2/u?digest=sha256%3A12");
  EXPECT_EQ(AppendQuery("https://h/v2/u?", "digest", "d"), "https://h/v2/u?digest=d");
  EXPECT_EQ(AppendQuery("https://h/v2/u?a=1&", "digest", "d"), "https://h/v2/u?a=1&digest=d");

  EXPECT_EQ(URLHost("https://user@127.0.0.1:5000/v2/"), "127.0.0.1:5000");
  EXPECT_EQ(URLHostname("https://Registry.Example:443/v2/"), "registry.example");
  EXPECT_EQ(URLHostname("https://[::1]:5000/v2/"), "::1");

  EXPECT_EQ(RedactURL("https://user:s3cret@h:5000/v2/?a=b@c"), "https://user:***@h:5000/v2/?a=b@c");
  EXPECT_EQ(RedactURL("https://user@h/v2/"), "https://user@h/v2/");
  EXPECT_EQ(RedactURL("https://h/v2/x@y:z"), "https://h/v2/x@y:z");
  EXPECT_EQ(RedactURL("user:pw@h"), "user:***@h");

  EXPECT_TRUE(IsDomainOrSubdomain("blobs.registry.example", "registry.example"));
  EXPECT_TRUE(IsDomainOrSubdomain("registry.example", "registry.example"));
  EXPECT_FALSE(IsDomainOrSubdomain("evilregistry.example", "registry.example"));
  EXPECT_FALSE(IsDomainOrSubdomain("localhost", "127.0.0.1"));
}

// Which redirect targets may see the Authorization header of a request.
TEST(URLTest, AuthorizationFollowsOnlyToTheSameServer) {
  struct Case {
    const char* from;
    const char* to;
    bool may;
  } cases[] = {
      {"https://127.0.0.1:5000/v2/a", "https://127.0.0.1:5000/v2/b", true},
      {"https://127.0.0.1:5000/v2/a", "https://127.0.0.1:5001/v2/b", false},  // another port
      {"https://127.0.0.1:5000/v2/a", "https://127.0.0.1/v2/b", false},
      {"https://127.0.0.1:5000/v2/a", "http://127.0.0.1:5000/v2/b", false},  // another scheme
      {"https://127.0.0.1:5000/v2/a", "https://localhost:5000/v2/b", false},
      {"https://127.0.0.1:5000/v2/a", "https://x.127.0.0.1:5000/v2/b", false},  // an IP has no subdomains
      {"https://registry.example/v2/a", "https://registry.example:443/v2/b", true},
      {"https://Registry.Example/v2/a", "https://registry.example/v2/b", true},
      {"https://registry.example/v2/a", "https://blobs.registry.example/x", true},
      {"https://registry.example/v2/a", "https://blobs.registry.example:8443/x", false},
      {"https://registry.example:8443/v2/a", "https://blobs.registry.example:8443/x", true},
      {"https://registry.example/v2/a", "https://evilregistry.example/x", false},
      {"https://registry.example/v2/a", "https://example/x", false},  // a parent domain
      {"https://[::1]:5000/v2/a", "https://[::1]:5000/x", true},
      {"https://[::1]:5000/v2/a", "https://[::1]:5001/x", false},
      {"https://user@registry.example/v2/a", "https://registry.example/x", true},
      {"https://registry.example:99999x/v2/a", "https://registry.example:99999x/x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AuthorizationMayFollow(c.from, c.to), c.may) << c.from << " -> " << c.to;

  EXPECT_EQ(URLOrigin("https://Registry.Example/v2/"), (Origin{"https", "registry.example", 443}));
  EXPECT_EQ(URLOrigin("https://[::1]:5000/v2/"), (Origin{"https", "::1", 5000}));
  EXPECT_EQ(URLOrigin("http://h/"), (Origin{"http", "h", 80}));
}

TEST(ErrorDocumentTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":{"Tag":"v1"}}]})",
       "manifest unknown: manifest unknown: map[Tag:v1]"},
      {R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required","detail":"x"},)"
       R"({"code":"DENIED","message":"no"}]})",
       "unauthorized: authentication required: x; denied: no"},
      {R"({"errors":[{"code":"NAME_UNKNOWN"}]})", "name unknown"},
      {R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown","detail":null}]})",
       "blob unknown: blob unknown"},
      // Numbers read as the float64 Go decodes them to.
      {R"({"errors":[{"code":"SIZE_INVALID","message":"m","detail":{"a":100000,"b":1234567,"c":0.5,"d":1e-5}}]})",
       "size invalid: m: map[a:100000 b:1.234567e+06 c:0.5 d:1e-05]"},
      {R"({"errors":[{"code":"DENIED","message":"no"},{"code":5,"message":"x"}]})", ""},
      {"404 page not found", ""},
      {R"({"errors":[]})", ""},
      {"", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(ErrorListText(body), want) << body;
  // Only the first 8 KiB are read: a document cut there does not count.
  std::string long_doc = R"({"errors":[{"code":"DENIED","message":")" + std::string(9000, 'x') + R"("}]})";
  EXPECT_EQ(ErrorListText(long_doc), "");
}

}  // namespace
}  // namespace vex::registry
