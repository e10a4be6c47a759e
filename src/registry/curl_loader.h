// libcurl, loaded when the first request needs it.
//
// The program does not link libcurl: curl_loader.cc defines the libcurl
// functions the registry client calls and forwards each to the library,
// which it opens (libcurl.so.4, by the loader's usual search) on the first
// call. Commands that never talk to a registry (version, list, validate,
// help) thus start without mapping libcurl and the two dozen libraries it
// pulls in, which took most of their start-up time.
//
// Thread-safe: the library is opened once, whichever thread gets there first.
#pragma once

#include "base/status.h"

namespace vex::registry {

// Opens libcurl unless that was done; the error names the library and the
// loader's reason ("failed to load libcurl.so.4: ...").
base::Status LoadCurl();

}  // namespace vex::registry
