#pragma once
// libcurl, opened at the first request instead of when the program starts: most runs
// (help, version, usage errors, the local commands) make none, and loading libcurl and
// the libraries it needs costs more than all the rest of such a run. Only its header is
// used at build time; the functions are reached through this table. A build that links
// libcurl in (OZM_CURL_STATIC, the Windows one) fills the table from it.

#include <curl/curl.h>

#include "cli/errors.h"

namespace ozcli {

// The file opened: the name under which systems install libcurl 4.
#if defined(_WIN32)
inline constexpr const char* kCurlLibrary = "libcurl-x64.dll";
#elif defined(__APPLE__)
inline constexpr const char* kCurlLibrary = "libcurl.4.dylib";
#else
inline constexpr const char* kCurlLibrary = "libcurl.so.4";
#endif

// The functions of libcurl the HTTP client calls, under their names without "curl_".
struct CurlApi {
  CURLcode (*global_init)(long flags);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* h);
  void (*easy_reset)(CURL* h);
  CURLcode (*easy_setopt)(CURL* h, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* h, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* h);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* u);
  CURLUcode (*url_set)(CURLU* u, CURLUPart part, const char* content, unsigned flags);
  CURLUcode (*url_get)(const CURLU* u, CURLUPart part, char** content, unsigned flags);
  const char* (*url_strerror)(CURLUcode code);  // null before libcurl 7.80
  void (*free)(void* p);
};

// Opens libcurl once per process and fills the table. When it cannot be opened, or
// lacks a function this program calls, the error says so with a hint on how to install
// it (exit 1), and so does every later call.
Err loadCurl();

// The table; valid once loadCurl has succeeded.
const CurlApi& curlApi();

}  // namespace ozcli
