#include "curl_library.h"

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <string>
#include <utility>

namespace zelvorin::platform {
namespace {

// The versioned name: the unversioned libcurl.so belongs to the development
// package, which a user's machine does not have.
constexpr char kLibraryName[] = "libcurl.so.4";

// CURLOPT_PROTOCOLS_STR, which the client sets, came with 7.85.0.
constexpr unsigned kOldestVersion = 0x075500;

// One lock per kind of shared data, so that libcurl may hold two kinds at
// once without deadlocking on itself.
std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void*) { share_locks[data].lock(); }
void unlock_share(CURL*, curl_lock_data data, void*) { share_locks[data].unlock(); }

ChainedError load_error(std::string reason) {
  return ChainedError::message("cannot load " + std::string(kLibraryName) + ": " +
                               std::move(reason));
}

// Finds `name` in the library and stores it in `entry`, typed.
template <class Function>
bool look_up(void* library, const char* name, Function& entry, std::string& missing) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    missing = name;
    return false;
  }
  entry = reinterpret_cast<Function>(symbol);
  return true;
}

Result<CurlLibrary> load() {
  // Never closed: the entry points stay in use until the process ends.
  void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return fail(load_error(reason != nullptr ? reason : "unknown loader error"));
  }

  CurlLibrary curl{};
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  std::string missing;
  const bool complete = look_up(library, "curl_global_init", global_init, missing) &&
                        look_up(library, "curl_version_info", version_info, missing) &&
                        look_up(library, "curl_share_init", share_init, missing) &&
                        look_up(library, "curl_share_setopt", share_setopt, missing) &&
                        look_up(library, "curl_easy_init", curl.easy_init, missing) &&
                        look_up(library, "curl_easy_setopt", curl.easy_setopt, missing) &&
                        look_up(library, "curl_easy_perform", curl.easy_perform, missing) &&
                        look_up(library, "curl_easy_cleanup", curl.easy_cleanup, missing) &&
                        look_up(library, "curl_easy_strerror", curl.easy_strerror, missing) &&
                        look_up(library, "curl_url", curl.url_new, missing) &&
                        look_up(library, "curl_url_dup", curl.url_dup, missing) &&
                        look_up(library, "curl_url_cleanup", curl.url_cleanup, missing) &&
                        look_up(library, "curl_url_set", curl.url_set, missing) &&
                        look_up(library, "curl_url_get", curl.url_get, missing) &&
                        look_up(library, "curl_url_strerror", curl.url_strerror, missing) &&
                        look_up(library, "curl_free", curl.free_text, missing) &&
                        look_up(library, "curl_slist_append", curl.slist_append, missing) &&
                        look_up(library, "curl_slist_free_all", curl.slist_free_all, missing);
  if (!complete) return fail(load_error("no entry point " + missing));

  const curl_version_info_data* version = version_info(CURLVERSION_NOW);
  if (version == nullptr || version->version_num < kOldestVersion) {
    return fail(load_error(std::string("version ") +
                           (version != nullptr ? version->version : "unknown") +
                           " is older than 7.85.0"));
  }
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(load_error(std::string("curl_global_init: ") + curl.easy_strerror(code)));
  }

  curl.tls_sessions = share_init();
  if (curl.tls_sessions == nullptr ||
      share_setopt(curl.tls_sessions, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      share_setopt(curl.tls_sessions, CURLSHOPT_LOCKFUNC, &lock_share) != CURLSHE_OK ||
      share_setopt(curl.tls_sessions, CURLSHOPT_UNLOCKFUNC, &unlock_share) != CURLSHE_OK) {
    return fail(load_error("cannot set up the TLS session cache"));
  }
  return curl;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  // Loaded once it succeeds; a failure (no memory, no descriptors left) is
  // tried again on the next request rather than kept for the process's life.
  // Never destroyed: requests may run until the process ends.
  static std::mutex mutex;
  static const CurlLibrary* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded == nullptr) {
    auto library = load();
    if (!library) return fail(std::move(library.error()));
    loaded = new CurlLibrary(*library);
  }
  return loaded;
}

}  // namespace zelvorin::platform
