// The process-wide libcurl state: global initialisation and one share handle
// that pools connections, TLS sessions and DNS answers for every transfer,
// so repeated requests to a registry reuse what earlier ones opened.
// Thread-safe: the share handle is created once and guarded by its own locks.
#pragma once

#include <curl/curl.h>

namespace vex::registry {

// Initialises libcurl once and returns the shared handle (never freed; it
// lives until the process ends).
CURLSH* SharedCurlHandle();

}  // namespace vex::registry
