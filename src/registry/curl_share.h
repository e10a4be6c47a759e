// The process-wide libcurl state: global initialisation and one share handle
// that pools TLS sessions and DNS answers for every transfer, so a new
// connection to a registry resumes the session an earlier one made. The
// connections themselves live with the one multi handle (curl_multi.h).
// Thread-safe: the share handle is created once and guarded by its own locks.
#pragma once

#include <curl/curl.h>

#include <thread>

namespace vex::registry {

// Initialises libcurl once and returns the shared handle (never freed; it
// lives until the process ends).
CURLSH* SharedCurlHandle();

// Loads and initialises libcurl on a thread of its own while the command
// does its local work (validation, packing, reading the lock file): opening
// the library and the two dozen it needs takes 10-15 ms, which then overlap
// that work instead of delaying the first request. Whoever needs libcurl
// first simply waits for the thread's result. Going out of scope joins the
// thread, so the process never exits while the loader is busy. Where no
// thread can be made, nothing is loaded ahead and the first request does it.
class CurlWarmUp {
 public:
  CurlWarmUp();
  ~CurlWarmUp();
  CurlWarmUp(const CurlWarmUp&) = delete;
  CurlWarmUp& operator=(const CurlWarmUp&) = delete;

 private:
  std::thread thread_;
};

}  // namespace vex::registry
