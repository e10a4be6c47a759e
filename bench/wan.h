// WAN scenarios: the tool and its peers through vex_latency_relay, which
// puts a round-trip time (50 ms by default) between them and the registry.
//
//   wan-install        install of one small skill vs `skopeo copy` + `tar -xzf`
//                      (bars: <= 5.5 round trips above the undelayed run, ratio <= 0.5)
//   wan-publish        publish of that skill to a new repository vs `skopeo copy`
//                      from an OCI layout (bars: <= 6.5 round trips, ratio <= 0.4)
//   wan-update         `update --all --check-only` over every skill vs
//                      `skopeo list-tags` for each in turn (bar: ratio <= 0.1)
//   wan-large-publish  publish of an incompressible skill (50 MB) vs the same
//                      publish on loopback plus a `curl --http1.1` PUT of its
//                      layer through the link (bar: ratio <= 1.5)
//   wan-restore        `restore` of every skill from the lock file alone vs an
//                      `install` of each in turn, on the registry itself (bar:
//                      ratio <= 0.35) and through the link (bar: ratio <= 0.15)
//
// Every command of the tool also runs through an undelayed relay; the
// difference of the medians, divided by the RTT, is the round trips the
// command spends on the network ("+N RTT"), free of the relay's own cost.
// The relay counts the connections each delayed run opens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/registry_harness.h"

namespace vex::bench {

struct WanConfig {
  int runs = 5;
  int rtt_ms = 50;
  // A folder whose subfolders are skills (each with SKILL.md); empty: 17
  // synthetic ones of the sizes of real skills. `install_skill` names the one installed and published
  // (default "pdf" when present, else the first by name).
  std::string skills_dir;
  std::string install_skill;
  int64_t large_mb = 50;
  std::string work;
  std::string vex;
};

bool IsWanScenario(const std::string& name);

// Runs the named scenarios in order; false when a bar was missed.
bool RunWanScenarios(const WanConfig& cfg, testing::RegistryHarness& h,
                     const std::vector<std::string>& names);

}  // namespace vex::bench
