// The libcurl functions the registry client calls, each forwarding to the
// library opened on first use (see curl_loader.h). Before the library is
// open, or when it cannot be opened, they fail the way libcurl itself fails
// for a handle it could not make: a null handle or an error code.
#include "registry/curl_loader.h"

#include <dlfcn.h>
#include <curl/curl.h>

#include <cstdarg>
#include <string>

// curl.h wraps these three in macros that check the argument count; the
// definitions below are the functions themselves.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt

namespace vex::registry {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
};

struct Loaded {
  CurlApi api;
  std::string error;  // empty when every function was found
};

template <typename F>
bool Resolve(void* lib, const char* name, F* out, std::string* error) {
  *out = reinterpret_cast<F>(::dlsym(lib, name));
  if (*out == nullptr && error->empty()) error->assign(std::string(kLibrary) + " lacks " + name);
  return *out != nullptr;
}

Loaded Open() {
  Loaded l;
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);  // kept open until the process ends
  if (lib == nullptr) {
    const char* why = ::dlerror();
    l.error = why != nullptr ? why : std::string(kLibrary) + ": cannot be opened";
    return l;
  }
  CurlApi& a = l.api;
  std::string* e = &l.error;
  Resolve(lib, "curl_global_init", &a.global_init, e);
  Resolve(lib, "curl_easy_init", &a.easy_init, e);
  Resolve(lib, "curl_easy_setopt", &a.easy_setopt, e);
  Resolve(lib, "curl_easy_cleanup", &a.easy_cleanup, e);
  Resolve(lib, "curl_easy_getinfo", &a.easy_getinfo, e);
  Resolve(lib, "curl_easy_strerror", &a.easy_strerror, e);
  Resolve(lib, "curl_free", &a.free, e);
  Resolve(lib, "curl_slist_append", &a.slist_append, e);
  Resolve(lib, "curl_slist_free_all", &a.slist_free_all, e);
  Resolve(lib, "curl_share_init", &a.share_init, e);
  Resolve(lib, "curl_share_setopt", &a.share_setopt, e);
  Resolve(lib, "curl_url", &a.url, e);
  Resolve(lib, "curl_url_cleanup", &a.url_cleanup, e);
  Resolve(lib, "curl_url_set", &a.url_set, e);
  Resolve(lib, "curl_url_get", &a.url_get, e);
  Resolve(lib, "curl_url_strerror", &a.url_strerror, e);
  Resolve(lib, "curl_multi_init", &a.multi_init, e);
  Resolve(lib, "curl_multi_add_handle", &a.multi_add_handle, e);
  Resolve(lib, "curl_multi_remove_handle", &a.multi_remove_handle, e);
  Resolve(lib, "curl_multi_perform", &a.multi_perform, e);
  Resolve(lib, "curl_multi_poll", &a.multi_poll, e);
  Resolve(lib, "curl_multi_wakeup", &a.multi_wakeup, e);
  Resolve(lib, "curl_multi_info_read", &a.multi_info_read, e);
  Resolve(lib, "curl_multi_cleanup", &a.multi_cleanup, e);
  return l;
}

const Loaded& Library() {
  static const Loaded loaded = Open();
  return loaded;
}

// The functions, or null when the library is unusable.
const CurlApi* Api() {
  const Loaded& l = Library();
  return l.error.empty() ? &l.api : nullptr;
}

}  // namespace

base::Status LoadCurl() {
  const Loaded& l = Library();
  if (l.error.empty()) return base::Status::OK();
  return base::Status::Internal("failed to load " + std::string(kLibrary) + ": " + l.error);
}

}  // namespace vex::registry

using vex::registry::Api;

// libcurl's headers fix these signatures, with an enum before the "...",
// and libcurl's own definitions use va_start on it just as these do. The
// enums are int-sized on every platform libcurl supports, so clang's
// warning about their promotion is answered here, not by another signature.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Each option's argument is read by the type its number announces, as
// libcurl reads it: long, object or function pointer, curl_off_t, or blob.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto* api = Api();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api->easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api->easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = api->easy_setopt(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = api->easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = api->easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every CURLINFO takes one pointer to where the answer goes.
extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto* api = Api();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode rc = api->easy_getinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

extern "C" CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto* api = Api();
  if (api == nullptr) return CURLSHE_INVALID;
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: rc = api->share_setopt(share, option, va_arg(args, int)); break;
    case CURLSHOPT_LOCKFUNC: rc = api->share_setopt(share, option, va_arg(args, curl_lock_function)); break;
    case CURLSHOPT_UNLOCKFUNC:
      rc = api->share_setopt(share, option, va_arg(args, curl_unlock_function));
      break;
    default: rc = api->share_setopt(share, option, va_arg(args, void*)); break;
  }
  va_end(args);
  return rc;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

extern "C" CURLcode curl_global_init(long flags) {
  const auto* api = Api();
  return api != nullptr ? api->global_init(flags) : CURLE_FAILED_INIT;
}

extern "C" CURL* curl_easy_init(void) {
  const auto* api = Api();
  return api != nullptr ? api->easy_init() : nullptr;
}

extern "C" void curl_easy_cleanup(CURL* curl) {
  if (const auto* api = Api()) api->easy_cleanup(curl);
}

extern "C" const char* curl_easy_strerror(CURLcode code) {
  const auto* api = Api();
  return api != nullptr ? api->easy_strerror(code) : "libcurl is not loaded";
}

extern "C" void curl_free(void* p) {
  if (const auto* api = Api()) api->free(p);
}

extern "C" struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  const auto* api = Api();
  return api != nullptr ? api->slist_append(list, text) : nullptr;
}

extern "C" void curl_slist_free_all(struct curl_slist* list) {
  if (const auto* api = Api()) api->slist_free_all(list);
}

extern "C" CURLSH* curl_share_init(void) {
  const auto* api = Api();
  return api != nullptr ? api->share_init() : nullptr;
}

extern "C" CURLU* curl_url(void) {
  const auto* api = Api();
  return api != nullptr ? api->url() : nullptr;
}

extern "C" void curl_url_cleanup(CURLU* url) {
  if (const auto* api = Api()) api->url_cleanup(url);
}

extern "C" CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  const auto* api = Api();
  return api != nullptr ? api->url_set(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

extern "C" CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  const auto* api = Api();
  return api != nullptr ? api->url_get(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

extern "C" const char* curl_url_strerror(CURLUcode code) {
  const auto* api = Api();
  return api != nullptr ? api->url_strerror(code) : "libcurl is not loaded";
}

extern "C" CURLM* curl_multi_init(void) {
  const auto* api = Api();
  return api != nullptr ? api->multi_init() : nullptr;
}

extern "C" CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const auto* api = Api();
  return api != nullptr ? api->multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

extern "C" CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const auto* api = Api();
  return api != nullptr ? api->multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

extern "C" CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto* api = Api();
  return api != nullptr ? api->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

extern "C" CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd* extra, unsigned int extra_count,
                                     int timeout_ms, int* ready) {
  const auto* api = Api();
  return api != nullptr ? api->multi_poll(multi, extra, extra_count, timeout_ms, ready)
                        : CURLM_INTERNAL_ERROR;
}

extern "C" CURLMcode curl_multi_wakeup(CURLM* multi) {
  const auto* api = Api();
  return api != nullptr ? api->multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

extern "C" CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const auto* api = Api();
  return api != nullptr ? api->multi_info_read(multi, left) : nullptr;
}

extern "C" CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto* api = Api();
  return api != nullptr ? api->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}
