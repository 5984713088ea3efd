#pragma once
// Requests ozmd itself makes: to model servers and MCP tool servers. One request whose
// answer body is handed over piece by piece as it arrives (for event streams), with
// timeouts and a stop flag that aborts the request at once, even while the server is
// silent.
//
// Errors name the host, never the request's headers: credentials travel only in headers.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ozmd {

struct OutboundRequest {
  std::string method = "POST";  // GET and DELETE send no body
  std::string url;              // http://HOST[:PORT]/PATH or https://...
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{120};  // the longest silence while waiting or reading
  const std::atomic<bool>* stop = nullptr;
};

struct OutboundAnswer {
  int status = 0;     // 0: no answer (see error)
  std::string error;  // why there is no (whole) answer: "" when the body came to its end
  bool stopped = false;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& lowerName) const;
};

// Where ozmd's own requests may not go. A target on this machine (loopback, an address
// of its own, or the unspecified one) at ozmd's own port or at a port an app listens on is
// refused; with refusePrivate, every loopback, private, link-local and shared address is.
// Checked on the addresses a name resolves to, and the request goes to the address that
// passed.
struct OutboundRules {
  int ownPort = 0;
  std::function<bool(int port)> appPort;  // whether an app's process listens there
  bool refusePrivate = false;
};
// Set once at start, before requests are made (tests set and reset them).
void setOutboundRules(OutboundRules rules);

// Sends req; a 2xx answer's body goes to onData as it arrives (onData returns false to
// end the request early, which is no error). Another answer's body is read and dropped:
// the target may be any address the owner named, and what it says about a failure is
// never relayed (statusWords says it instead).
OutboundAnswer sendOutbound(const OutboundRequest& req,
                            const std::function<bool(std::string_view)>& onData);

// "401 Unauthorized": a status with its standard reason phrase (the number alone for a
// status without one), for messages about an answer whose body is not shown.
std::string statusWords(int status);

// The host part of a URL ("example.com:8080"), for messages.
std::string urlHost(std::string_view url);

// Text from a server, for a message: a server may echo what it was sent, so secret (when
// 4 characters or longer) is replaced by label wherever it stands, in any letter case, and
// so is any run of token characters (letters, digits, "-", "_", ".") of about its length
// (from three quarters to one and a half of it, and at least 16): an echo cut, padded or
// re-encoded.
std::string blankedOut(std::string text, std::string_view secret, std::string_view label);

// text on one line (line breaks and tabs become spaces), cut after most bytes with "…".
std::string oneLineCut(std::string text, size_t most);

// Server-sent events: feed bytes as they come, in pieces of any size; each complete
// event's data (its data lines joined by "\n") goes to onEvent, which returns false to
// stop reading. Comment lines and other fields are skipped.
class EventStream {
 public:
  explicit EventStream(std::function<bool(const std::string&)> onEvent)
      : onEvent_(std::move(onEvent)) {}
  // False once onEvent asked to stop or an event grew past the limit (tooLarge()).
  bool feed(std::string_view bytes);
  // Delivers an event left without its closing blank line (a stream cut at its end).
  bool finish();
  bool tooLarge() const { return tooLarge_; }

 private:
  bool line(std::string_view l);
  std::function<bool(const std::string&)> onEvent_;
  std::string pending_, data_;
  bool hasData_ = false, tooLarge_ = false, skipLF_ = false;
};

}  // namespace ozmd
