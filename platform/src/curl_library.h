// libcurl, loaded on first use.
//
// Debian's libcurl pulls in some thirty shared libraries, which would cost
// every start of the program several milliseconds; most runs never touch the
// network. So the program does not link libcurl: the first request loads
// "libcurl.so.4" (the OpenSSL flavour on Debian) with dlopen and looks up the
// few entry points used here. <curl/curl.h> and <openssl/ssl.h> are included
// for types and constants only; calling a curl_* or SSL_* function directly
// would not even link.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>

#include "zelvorin/chained_error.h"

namespace zelvorin::platform {

// The entry points of the loaded library. Member names differ from curl's
// own because curl.h defines some of those as macros.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_url) url_new;
  decltype(&::curl_url_dup) url_dup;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free_text;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  // From the libssl that libcurl uses, for the SSL_CTX of each connection.
  decltype(&::SSL_CTX_set_keylog_callback) ssl_ctx_set_keylog_callback;

  // The process-wide TLS session cache: a share handle that shares TLS
  // sessions only (never connections), guarded by locks of our own so that
  // requests on several threads may use it at once.
  CURLSH* tls_sessions;
};

// The library, loaded and initialised (curl_global_init) on the first call
// that succeeds; later calls return the same object, and a call after a
// failure tries again. Safe to call from several threads at once: every use
// of libcurl in the process starts here, and the first call's initialisation
// is over before any caller gets an entry point, whether or not the library
// reports CURL_VERSION_THREADSAFE. OpenSSL is initialised without its
// configuration file before libcurl is loaded. Requires: a libcurl built on
// OpenSSL (Debian's libcurl.so.4). Nothing is ever unloaded or cleaned up
// once initialised: the process may end while a detached thread is inside a
// transfer, and tearing libcurl or OpenSSL down under it is outside libcurl's
// contract. Errors: a text naming the library and the loader's reason.
Result<const CurlLibrary*> curl_library();

// True when a libcurl whose curl_version_info() reports `version_num`
// (0xXXYYZZ for XX.YY.ZZ) has everything the client sets: the oldest such is
// 7.85.0, which brought CURLOPT_PROTOCOLS_STR. curl_library() refuses to load
// any other.
bool is_supported_curl_version(unsigned version_num);

// Ownership of libcurl objects; each deleter knows the library that made the
// object.
struct CurlEasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlUrlDeleter {
  const CurlLibrary* curl;
  void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
  const CurlLibrary* curl;
  void operator()(char* text) const { curl->free_text(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

struct CurlListDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

}  // namespace zelvorin::platform
