// glibc before 2.34 may abort ("dl-tls.c: _dl_allocate_tls_init: Assertion ... failed")
// when a library with thread-local data is opened while another thread starts. The
// program starts no threads, but a test's peer serves on threads of its own while the
// client opens libcurl; on such a C library (the portable builds' tests) libcurl is
// opened before any test starts.
#include <features.h>

#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 34)

#include "net/curl_api.h"

namespace {

[[maybe_unused]] const bool kCurlOpened = [] {
  (void)ozcli::loadCurl();
  return true;
}();

}  // namespace

#endif
