/*
 * Fills one table of libcurl functions, either from the library linked in or by opening the shared
 * library at run time and looking up each name. The first call of loadCurl or curlApi does the
 * loading, and both read that one kept result, so a failed load is not tried again in the same
 * process. Callers have to check loadCurl before calling through curlApi, because a failed load
 * leaves null pointers in the table.
 */
#include "net/curl_api.h"

#include <string>

#include "platform/library.h"

namespace ozcli {

namespace {

constexpr const char* kInstallHint =
    "install libcurl 4 with OpenSSL (Debian and Ubuntu: apt install libcurl4; Fedora: dnf "
    "install libcurl; Arch: pacman -S curl), then run the command again";

// Fn is deduced from the table's field, so the cast always fits the field; that name belongs to
// that field is not checked by the compiler. Only the first absent name is kept.
template <class Fn>
void bind(void* library, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(librarySymbol(library, name));
  if (fn == nullptr && missing.empty()) missing = name;
}

struct Loaded {
  CurlApi api{};
  Err err;
};

#if defined(OZM_CURL_STATIC)
// Linked in (Windows has no libcurl of its own to open): the table takes the functions
// as they are.
Loaded load() {
  Loaded out;
  CurlApi& a = out.api;
  a.global_init = curl_global_init;
  a.global_cleanup = curl_global_cleanup;
  a.easy_init = curl_easy_init;
  a.easy_cleanup = curl_easy_cleanup;
  a.easy_reset = curl_easy_reset;
  a.easy_setopt = curl_easy_setopt;
  a.easy_getinfo = curl_easy_getinfo;
  a.easy_perform = curl_easy_perform;
  a.easy_strerror = curl_easy_strerror;
  a.slist_append = curl_slist_append;
  a.slist_free_all = curl_slist_free_all;
  a.url = curl_url;
  a.url_cleanup = curl_url_cleanup;
  a.url_set = curl_url_set;
  // Older headers declare the handle it reads as not const.
  a.url_get = [](const CURLU* u, CURLUPart part, char** content, unsigned flags) {
    return curl_url_get(const_cast<CURLU*>(u), part, content, flags);
  };
  a.url_strerror = curl_url_strerror;
  a.free = curl_free;
  return out;
}
#else
Loaded load() {
  Loaded out;
  std::string why;
  // The handle is not closed, even on the error path below: the table's pointers lead into the
  // library and are valid only while it stays loaded.
  void* lib = openLibrary(kCurlLibrary, why);
  if (lib == nullptr) {
    out.err = errHint("cannot load the HTTP library " + std::string(kCurlLibrary) + ": " + why,
                      kInstallHint, kExitError);
    return out;
  }
  CurlApi& a = out.api;
  std::string missing;
  bind(lib, "curl_global_init", a.global_init, missing);
  bind(lib, "curl_global_cleanup", a.global_cleanup, missing);
  bind(lib, "curl_easy_init", a.easy_init, missing);
  bind(lib, "curl_easy_cleanup", a.easy_cleanup, missing);
  bind(lib, "curl_easy_reset", a.easy_reset, missing);
  bind(lib, "curl_easy_setopt", a.easy_setopt, missing);
  bind(lib, "curl_easy_getinfo", a.easy_getinfo, missing);
  bind(lib, "curl_easy_perform", a.easy_perform, missing);
  bind(lib, "curl_easy_strerror", a.easy_strerror, missing);
  bind(lib, "curl_slist_append", a.slist_append, missing);
  bind(lib, "curl_slist_free_all", a.slist_free_all, missing);
  bind(lib, "curl_url", a.url, missing);
  bind(lib, "curl_url_cleanup", a.url_cleanup, missing);
  bind(lib, "curl_url_set", a.url_set, missing);
  bind(lib, "curl_url_get", a.url_get, missing);
  // Since 7.80: without it a malformed address is named by its number.
  a.url_strerror =
      reinterpret_cast<decltype(a.url_strerror)>(librarySymbol(lib, "curl_url_strerror"));
  bind(lib, "curl_free", a.free, missing);
  // curl_url_strerror bypasses bind, so its absence leaves a null pointer for callers to test and
  // does not fail the load.
  if (!missing.empty())
    out.err = errHint(
        "the HTTP library " + std::string(kCurlLibrary) + " is too old: it has no " + missing,
        kInstallHint, kExitError);
  return out;
}
#endif

const Loaded& loaded() {
  // A function-local static is initialised once even when threads race to the first call; the
  // others wait for it.
  static const Loaded once = load();
  return once;
}

}  // namespace

Err loadCurl() { return loaded().err; }

const CurlApi& curlApi() { return loaded().api; }

}  // namespace ozcli
