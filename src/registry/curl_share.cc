#include "registry/curl_share.h"

#include <mutex>
#include <system_error>

#include "registry/curl_loader.h"

namespace vex::registry {

namespace {

std::mutex g_locks[CURL_LOCK_DATA_LAST];

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void*) { g_locks[data].lock(); }
void UnlockShared(CURL*, curl_lock_data data, void*) { g_locks[data].unlock(); }

CURLSH* CreateShare() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShared);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShared);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return share;
}

}  // namespace

CURLSH* SharedCurlHandle() {
  static CURLSH* share = CreateShare();
  return share;
}

CurlWarmUp::CurlWarmUp() {
  try {
    thread_ = std::thread([] {
      if (LoadCurl().ok()) SharedCurlHandle();
    });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): the first request loads it.
  }
}

CurlWarmUp::~CurlWarmUp() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace vex::registry
