#include "project/fault_point.h"

#ifdef VEX_FAULT_POINTS
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace vex::project {

namespace {

bool named(const char* variable, const char* name) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::strcmp(value, name) == 0;
}

}  // namespace

void FaultPoint(const char* name) {
  if (named("VEX_FAULT_POINT", name)) ::raise(SIGKILL);
  const char* release = std::getenv("VEX_FAULT_RELEASE");
  if (!named("VEX_FAULT_HOLD", name) || release == nullptr) return;
  const std::string held = std::string(release) + ".held";
  ::close(::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  while (::access(release, F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace vex::project
#endif
