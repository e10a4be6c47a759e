// The hostile registry of the command tests: docker-registry with Basic auth
// behind the fault proxy, whose blob downloads answer with a 307 to a
// redirect target on https://localhost:<port> (which also listens on
// 127.0.0.1, the proxy's host). A fixture runs the built binary against it
// in a private working directory, with faults cleared around each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/install_support.h"
#include "registry/url.h"

namespace vex::testing {

inline constexpr char kHostileNs[] = "hostile";

inline RegistryHarness& Hostile() {
  return RegistryHarness::Shared(
      {.auth = RegistryOptions::Auth::kBasic, .redirect_blobs = true, .with_proxy = true});
}

class HostileRegistryFixture : public ::testing::Test {
 protected:
  HostileRegistryFixture() : h_(Hostile()), box_(h_, kHostileNs) {
    tmp_ = box_.root() + "/tmp";
    std::filesystem::create_directories(tmp_);
    box_.env()["TMPDIR"] = tmp_;
  }
  void SetUp() override {
    h_.ClearFaults();
    h_.ClearStaticFaults();
    h_.ResetProxy();
    h_.ResetStaticLog();
  }
  void TearDown() override {
    h_.ClearFaults();
    h_.ClearStaticFaults();
  }

  // Pushes <ns>/<name>:<version> and returns the layer's digest.
  std::string Push(const std::string& name, const std::string& version) {
    std::string layer = BuildLayer(SkillFiles(name, version));
    PushArtifact(h_, std::string(kHostileNs) + "/" + name, version, layer, PushOptions{.title = name},
                 box_.root());
    return DigestOf(layer);
  }
  // The fault rule key that picks METHOD /v2/<ns>/<name>/<rest>.
  static std::string Match(const std::string& method, const std::string& name, const std::string& rest) {
    return "match=" + registry::QueryEscape(method + " /v2/" + kHostileNs + "/" + name + "/" + rest);
  }
  std::string StaticPort() const { return h_.static_host().substr(h_.static_host().find(':') + 1); }

  RegistryHarness& h_;
  VexSandbox box_;
  std::string tmp_;
};

}  // namespace vex::testing
