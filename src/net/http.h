#pragma once
// Requests over the process's single HTTP client (one libcurl handle, reused so that
// connections are kept alive). TLS verification is always on; SSL_CERT_FILE and
// SSL_CERT_DIR name extra trust; proxies come from the environment; no cookies; a
// credential header is never sent on to another host after a redirect.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/errors.h"
#include "cli/json_write.h"

namespace ozcli {

inline constexpr size_t kMaxAnswerBytes = 64u << 20;  // answers are read whole, this much at most
// A request during which nothing moves for this long fails, however much of the overall
// request limit (300 s) is left.
inline constexpr std::chrono::seconds kStallLimit{60};

// Extra request headers; names are canonicalised ("authorization" -> "Authorization")
// and replace the defaults of the same name.
using Headers = std::map<std::string, std::string>;

// What a request sends: nothing, bytes as they are, or a value as compact JSON.
struct Body {
  std::optional<std::string> bytes;
  static Body none() { return {}; }
  static Body raw(std::string b) { return Body{std::move(b)}; }
  static Body of(const json& v);
  static Body of(const record& v);
};

// Where a successful answer goes: nowhere, decoded as JSON, or kept as raw bytes.
struct Into {
  json* decoded = nullptr;
  std::string* raw = nullptr;
  static Into nothing() { return {}; }
  static Into value(json& j) { return Into{&j, nullptr}; }
  static Into bytes(std::string& s) { return Into{nullptr, &s}; }
};

// The one JSON request function. Sends Content-Type application/json with any body and
// User-Agent ozm-cli/0.1.0, then the caller's headers. A transport failure, an answer
// shorter than announced among them, is "cannot reach HOST[:PORT]: REASON" (exit 1, with
// a hint), or "proxy ADDRESS could not be reached: REASON" when the proxy was what
// failed; a status of 300 or more is "HTTP %d %s" with the service's error text (exit 3
// for 401/403, 4 for 404, else 1, no hint), and so is a redirect that is not followed
// ("HTTP %d redirect ... not followed: WHY"; see exchange in http.cc for the rule); an
// answer that is not JSON where a value is wanted is a short plain error.
Err call(std::string_view method, std::string_view address, const Headers& headers,
         const Body& body, Into result);

// A plain exchange for downloads: no default headers beyond the client's own, the
// answer's status and at most maxBytes of its body. Transport failures are reported
// as by call(); any status is returned, not turned into an error.
struct Answer {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than maxBytes
};
// Passes or refuses the target of a redirect before it is followed.
using RedirectCheck = std::function<Err(std::string_view next)>;
Err fetch(std::string_view method, std::string_view address, const Headers& headers,
          const Body& body, size_t maxBytes, Answer& out, const RedirectCheck& checkRedirect = {});

// Told, now and then while a request's body goes out, how many of its bytes have been
// sent. Called on the thread that makes the request; not for bodiless requests.
using UploadProgress = std::function<void(uint64_t sent, uint64_t total)>;

// Watches the uploads of the requests made while it lives (one watch at a time).
class UploadWatch {
 public:
  explicit UploadWatch(UploadProgress progress);
  ~UploadWatch();
  UploadWatch(const UploadWatch&) = delete;
  UploadWatch& operator=(const UploadWatch&) = delete;

 private:
  UploadProgress progress_;
};

// Shortens the stall limit, for tests that stall a peer.
void setStallLimitForTests(std::chrono::seconds limit);

// Where a streamed answer goes. start is called once the final answer is known to have a
// status below 300, before any piece of its body (also when the body is empty); write
// with each piece as it arrives. An error from either ends the transfer and is returned.
struct Sink {
  std::function<Err()> start;
  std::function<Err(std::string_view piece)> write;
};

// A download of any size, without default headers beyond the client's own (the caller
// names its User-Agent). status receives the final answer's status; the body of a status
// of 300 or more is dropped unread by the sink. A transport failure, also one that cuts a
// body short, is the client's whole text: METHOD "ADDRESS": REASON (exit 1, with a hint).
Err stream(std::string_view method, std::string_view address, const Headers& headers,
           const Sink& sink, long& status);

}  // namespace ozcli
