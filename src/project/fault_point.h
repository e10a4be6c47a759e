// Named places where a test build can stop the process, to check what a kill
// or a second run at that moment meets:
//  - VEX_FAULT_POINT=<name>: FaultPoint(<name>) sends the process SIGKILL;
//  - VEX_FAULT_HOLD=<name> and VEX_FAULT_RELEASE=<file>: FaultPoint(<name>)
//    creates <file>.held, then waits until <file> exists.
// Builds without the test suite compile them to nothing.
#pragma once

namespace vex::project {

#ifdef VEX_FAULT_POINTS
void FaultPoint(const char* name);
#else
inline void FaultPoint(const char*) {}
#endif

}  // namespace vex::project
