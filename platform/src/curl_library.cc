#include "curl_library.h"

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "zelvorin/platform/openssl_init.h"

namespace zelvorin::platform {
namespace {

// The versioned name: the unversioned libcurl.so belongs to the development
// package, which a user's machine does not have.
constexpr char kLibraryName[] = "libcurl.so.4";

// CURLOPT_PROTOCOLS_STR, which the client sets, came with 7.85.0.
constexpr unsigned kOldestVersion = 0x075500;

// One lock per kind of shared data, so that libcurl may hold two kinds at
// once without deadlocking on itself. A request for shared access gets
// exclusive access too, which is always correct, only less concurrent: the
// session cache is held for a moment per handshake.
std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void*) { share_locks[data].lock(); }
void unlock_share(CURL*, curl_lock_data data, void*) { share_locks[data].unlock(); }

ChainedError load_error(std::string reason) {
  return ChainedError::message("cannot load " + std::string(kLibraryName) + ": " +
                               std::move(reason));
}

// Finds `name` in the library or in the libraries it depends on (libssl for
// the OpenSSL entry point) and stores it in `entry`, typed.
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

// The library once curl_global_init has succeeded, with the entry points that
// only the loader needs.
struct Initialised {
  CurlLibrary curl;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
};

// Loads the library, checks it and runs curl_global_init. A failure before
// curl_global_init closes the library again: until then only its entry
// points have been looked up and its version read.
Result<Initialised> open_and_initialise() {
  // OpenSSL's first initialisation must not be libcurl's, which would load
  // the configuration file that OPENSSL_CONF names.
  init_openssl_without_config();

  void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return fail(load_error(reason != nullptr ? reason : "unknown loader error"));
  }
  const auto close_for = [library](ChainedError error) {
    ::dlclose(library);
    return fail(std::move(error));
  };

  Initialised loaded{};
  CurlLibrary& curl = loaded.curl;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  std::string missing;
  const bool complete =
      look_up(library, "curl_global_init", global_init, missing) &&
      look_up(library, "curl_version_info", version_info, missing) &&
      look_up(library, "curl_share_init", loaded.share_init, missing) &&
      look_up(library, "curl_share_setopt", loaded.share_setopt, missing) &&
      look_up(library, "curl_share_cleanup", loaded.share_cleanup, missing) &&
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
      look_up(library, "curl_slist_free_all", curl.slist_free_all, missing) &&
      look_up(library, "SSL_CTX_set_keylog_callback", curl.ssl_ctx_set_keylog_callback, missing);
  if (!complete) return close_for(load_error("no entry point " + missing));

  const curl_version_info_data* version = version_info(CURLVERSION_NOW);
  if (version == nullptr || !is_supported_curl_version(version->version_num)) {
    return close_for(load_error(std::string("version ") +
                                (version != nullptr ? version->version : "unknown") +
                                " is older than 7.85.0"));
  }
  // The TLS settings are OpenSSL's (its names for the suites and groups), and
  // so is the context that the client changes for every connection.
  if (version->ssl_version == nullptr ||
      !std::string_view(version->ssl_version).starts_with("OpenSSL/")) {
    return close_for(load_error(std::string("its TLS library is ") +
                                (version->ssl_version != nullptr ? version->ssl_version : "none") +
                                ", not OpenSSL"));
  }
  // A libcurl without CURL_VERSION_THREADSAFE needs curl_global_init to have
  // returned before any other thread calls into it, so whether the library
  // has that feature does not matter here: this runs under curl_library()'s
  // lock, the one way into libcurl in the process, and no entry point leaves
  // the loader before curl_global_init has returned.

  // From here on the library is never closed, whatever fails, a failed
  // curl_global_init included (it stops where it fails, keeping what it did
  // before). Its initialisation initialises OpenSSL's TLS library for it and
  // may leave state in other libraries that points back into libcurl or its
  // dependencies (exit handlers among them, which would run after an unload
  // and jump into unmapped code). curl_global_cleanup is no way out either:
  // it leaves OpenSSL's state in place. A later try opens the same library
  // again, which only counts one more reference to it.
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(load_error(std::string("curl_global_init: ") + curl.easy_strerror(code)));
  }
  return loaded;
}

// Makes the process-wide TLS session cache. A failure frees what it made.
Result<CURLSH*> make_tls_session_cache(const Initialised& loaded) {
  CURLSH* share = loaded.share_init();
  if (share == nullptr) return fail(load_error("cannot create the TLS session cache"));
  if (loaded.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      loaded.share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_share) != CURLSHE_OK ||
      loaded.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_share) != CURLSHE_OK) {
    loaded.share_cleanup(share);
    return fail(load_error("cannot set up the TLS session cache"));
  }
  return share;
}

}  // namespace

bool is_supported_curl_version(unsigned version_num) { return version_num >= kOldestVersion; }

Result<const CurlLibrary*> curl_library() {
  // A failure (no memory, no descriptors left) is tried again on the next
  // request rather than kept for the process's life; an initialised library
  // is kept across such a retry, since it is never unloaded. Nothing here is
  // ever destroyed: requests may run until the process ends.
  static std::mutex mutex;
  static Initialised* initialised = nullptr;
  static const CurlLibrary* ready = nullptr;
  std::lock_guard lock(mutex);
  if (ready != nullptr) return ready;
  if (initialised == nullptr) {
    auto loaded = open_and_initialise();
    if (!loaded) return fail(std::move(loaded.error()));
    initialised = new Initialised(*loaded);
  }
  auto share = make_tls_session_cache(*initialised);
  if (!share) return fail(std::move(share.error()));
  initialised->curl.tls_sessions = *share;
  ready = &initialised->curl;
  return ready;
}

}  // namespace zelvorin::platform
