/*
 * Sends ozmd's own HTTP requests and takes apart the event streams that may come back.
 * sendOutbound splits the URL, has allowedAddress resolve and check its host against the stored
 * rules, and ties the client to the address that passed. While the send blocks, body pieces flow
 * to onData and a second thread watches the stop flag. An EventStream turns such pieces into lines
 * and lines into events; finish() belongs after the last feed(). The rules are shared by all
 * requests and guarded by rulesMu.
 */
#include "http/outbound.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "cli/text.h"

namespace ozmd {

namespace {

// Bounds one unfinished line as well as the joined data of one event, so a server that never ends
// either cannot fill memory.
constexpr size_t kMaxEvent = 8 * 1024 * 1024;

// "scheme://authority" and the path (with its query) of url; false when it is neither
// http nor https.
bool splitURL(std::string_view url, std::string& origin, std::string& path) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string s = ozcli::asciiLower(url.substr(0, scheme));
  if (s != "http" && s != "https") return false;
  size_t slash = url.find('/', scheme + 3);
  origin =
      s + std::string(url.substr(
              scheme, slash == std::string_view::npos ? std::string_view::npos : slash - scheme));
  path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  return origin.size() > s.size() + 3;
}

// silence: how long the server had sent nothing when the request failed; answered:
// whether its answer had begun.
std::string failure(httplib::Error e, const std::string& host, const OutboundRequest& req,
                    std::chrono::steady_clock::duration silence, bool answered) {
  switch (e) {
    case httplib::Error::Connection:
      return "cannot connect to " + host;
    case httplib::Error::Read:
      // A failed read is a timeout or a closed connection; only the silence before it
      // tells which (a timeout comes after the whole read timeout).
      if (silence < req.readTimeout - std::chrono::milliseconds(500)) {
        return host + (answered ? " closed the connection in the middle of its answer"
                                : " closed the connection without answering");
      }
      // With a read timeout of 120 seconds, a silence of 119.5 or more ends here. The half second
      // of slack keeps a timeout measured slightly short from being reported as a closed
      // connection.
      return host + " did not answer within " + std::to_string(req.readTimeout.count()) +
             " seconds";
    case httplib::Error::Write:
      return "the connection to " + host + " broke while sending";
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLServerVerification:
    case httplib::Error::SSLLoadingCerts:
      return "no secure connection to " + host + " (" + httplib::to_string(e) + ")";
    default:
      return "the request to " + host + " failed (" + httplib::to_string(e) + ")";
  }
}

// Must be held for each use of rules(), which hands out a reference to the one shared copy.
std::mutex rulesMu;
OutboundRules& rules() {
  static OutboundRules r;
  return r;
}

bool isLoopbackOrUnspecified(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    return (ip >> 24) == 127 || (ip >> 24) == 0;
  }
  // Anything that is not AF_INET is read as IPv6, so callers must pass one of these two families.
  const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip);
}

bool isPrivate(const sockaddr* a) {
  if (isLoopbackOrUnspecified(a)) return true;
  if (a->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    // 10/8, 172.16/12, 192.168/16, 169.254/16 (link-local) and 100.64/10 (shared).
    return (ip >> 24) == 10 || (ip >> 20) == 0xac1 || (ip >> 16) == 0xc0a8 ||
           (ip >> 16) == 0xa9fe || (ip >> 22) == 0x191;
  }
  // fc00::/7 (unique local) and fe80::/10 (link-local).
  const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
  // The mask drops the lowest bit of the first byte, so fc and fd both match the 7-bit prefix.
  return (ip.s6_addr[0] & 0xfe) == 0xfc || IN6_IS_ADDR_LINKLOCAL(&ip);
}

// The same address as IPv4 when it is an IPv4 one mapped into IPv6.
sockaddr_storage unmapped(const sockaddr* a) {
  sockaddr_storage out{};
  if (a->sa_family == AF_INET6 &&
      IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr)) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    // A mapped address carries its IPv4 part in the last 4 of its 16 bytes, already in network
    // order.
    std::memcpy(&v4->sin_addr, reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr + 12, 4);
    return out;
  }
  // The size follows the family: a sockaddr_in is shorter than a sockaddr_in6, and copying the
  // longer one would read past its end.
  std::memcpy(&out, a, a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return out;
}

// Ports are left out on purpose of the comparison: refusal() checks the port separately, and an
// interface's address is not tied to one.
bool sameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                            &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr);
}

// Whether an address is one of this machine's own.
bool isOwnAddress(const sockaddr* a) {
  if (isLoopbackOrUnspecified(a)) return true;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return false;
  bool own = false;
  for (ifaddrs* i = all; i && !own; i = i->ifa_next) {
    // ifa_addr is null for an interface without an address, and other families, such as link-layer
    // ones, also appear in the list.
    if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)) {
      own = sameAddress(i->ifa_addr, a);
    }
  }
  ::freeifaddrs(all);
  return own;
}

// Why the rules refuse this address and port, "" when they allow it.
std::string refusal(const OutboundRules& r, const sockaddr* raw, int port,
                    const std::string& host) {
  sockaddr_storage s = unmapped(raw);
  const auto* a = reinterpret_cast<const sockaddr*>(&s);
  if (r.refusePrivate && isPrivate(a)) {
    return "refused: " + host + " is a private address, and ozmd sends only to public ones";
  }
  // The port is tested first, so the interfaces are listed just for a port that matters. appPort
  // may be unset, and calling an empty std::function would throw.
  if ((port == r.ownPort || (r.appPort && r.appPort(port))) && isOwnAddress(a)) {
    return "refused: " + host + " is this ozmd or one of its apps";
  }
  return "";
}

// Resolves the URL's host and picks the first address the rules allow: its text, or why
// none is allowed.
bool allowedAddress(std::string_view url, std::string& hostName, std::string& ip,
                    std::string& why) {
  OutboundRules r;
  {
    // A copy is taken so that the lock is not held during name resolution, which can block for
    // long, or while appPort runs.
    std::lock_guard lock(rulesMu);
    r = rules();
  }
  std::string authority = urlHost(url);
  bool https = ozcli::asciiLower(url.substr(0, 5)) == "https";
  std::string portText;
  // In "[::1]:8080" the bracket closes at 4, so the name is the 3 characters from 1, "::1", and
  // the port starts at 6. The brackets must go because getaddrinfo takes the bare address.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    hostName = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size()) {
      portText = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    hostName = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  // This number serves the rule check; the client takes its own port from the origin.
  int port = https ? 443 : 80;
  if (!portText.empty()) port = static_cast<int>(ozcli::parseInt64(portText).value_or(-1));
  addrinfo hints{};
  // Asking for stream sockets avoids one entry per socket type for the same address. The family
  // stays unspecified, so IPv4 and IPv6 both come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0 || !found) {
    why = "cannot connect to " + authority + " (the name does not resolve)";
    return false;
  }
  for (addrinfo* i = found; i; i = i->ai_next) {
    if (i->ai_family != AF_INET && i->ai_family != AF_INET6) continue;
    std::string no = refusal(r, i->ai_addr, port, authority);
    if (!no.empty()) {
      // The first refusal is kept as the reason, but the search goes on: a name with one refused
      // and one allowed address is still reachable through the second.
      if (why.empty()) why = no;
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes =
        i->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr)
            : &reinterpret_cast<const sockaddr_in6*>(i->ai_addr)->sin6_addr;
    if (::inet_ntop(i->ai_family, bytes, text, sizeof text)) {
      ip = text;
      // Drops the refusal of an earlier address, since one has now passed.
      why.clear();
      break;
    }
  }
  ::freeaddrinfo(found);
  // Reached without a reason when no entry was of a usable family or none could be written as
  // text.
  if (ip.empty() && why.empty()) why = "cannot connect to " + authority;
  return !ip.empty();
}

}  // namespace

void setOutboundRules(OutboundRules r) {
  std::lock_guard lock(rulesMu);
  // A request that has already taken its copy finishes under the old rules.
  rules() = std::move(r);
}

std::string OutboundAnswer::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::string urlHost(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Whatever credentials a URL carries stay out of messages.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

std::string blankedOut(std::string text, std::string_view secret, std::string_view label) {
  // A very short secret would blank out ordinary words, and an empty one would match everywhere
  // without moving i forward.
  if (secret.size() < 4) return text;
  // First the secret itself, wherever it stands (a longer run may hold it)...
  std::string once;
  for (size_t i = 0; i < text.size();) {
    if (text.size() - i >= secret.size() &&
        ozcli::equalFold(std::string_view(text).substr(i, secret.size()), secret)) {
      once += label;
      i += secret.size();
    } else {
      once += text[i++];
    }
  }
  // ...then whatever is shaped like it.
  auto tokenChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  };
  // For a secret of 40 characters, runs of 30 to 60 are blanked. Below 11 characters the upper
  // bound falls under 16, so no run qualifies and just the exact matches above are replaced.
  size_t shortest = std::max<size_t>(16, secret.size() * 3 / 4), longest = secret.size() * 3 / 2;
  std::string out;
  for (size_t i = 0; i < once.size();) {
    size_t end = i;
    while (end < once.size() && tokenChar(once[end])) ++end;
    if (end == i) {
      out += once[i++];
      continue;
    }
    size_t n = end - i;
    // The run is measured whole, so a long identifier that merely contains a stretch of the right
    // length stays.
    out += n >= shortest && n <= longest ? std::string(label) : once.substr(i, n);
    i = end;
  }
  return out;
}

std::string statusWords(int status) {
  static const std::map<int, std::string_view> kPhrases = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  std::string code = std::to_string(status);
  // 404 gives "404 Not Found"; a status outside the table, such as 599, gives "599".
  return it == kPhrases.end() ? code : code + " " + std::string(it->second);
}

std::string oneLineCut(std::string text, size_t most) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  // The ellipsis comes on top of most and takes three bytes in UTF-8, so a cut text is most + 3
  // bytes long.
  if (text.size() > most) text = text.substr(0, most) + "\u2026";
  return text;
}

OutboundAnswer sendOutbound(const OutboundRequest& req,
                            const std::function<bool(std::string_view)>& onData) {
  OutboundAnswer out;
  std::string origin, path, host = urlHost(req.url);
  if (!splitURL(req.url, origin, path) || host.empty()) {
    out.error = "not an http or https address: " + host;
    return out;
  }
  try {
    httplib::Client cli(origin);
    if (!cli.is_valid()) {
      out.error = "not a usable address: " + host;
      return out;
    }
    // The rules hold for the address connected to, not for a second resolution.
    std::string hostName, ip;
    // The reason for a refusal lands in out.error, and status stays 0 because nothing was sent.
    if (!allowedAddress(req.url, hostName, ip, out.error)) return out;
    // The client connects to ip but keeps the name for the Host header and the certificate check.
    // Redirects are not followed, as httplib does so just when told to; a 3xx comes back as the
    // answer's status.
    cli.set_hostname_addr_map({{hostName, ip}});
    cli.set_connection_timeout(req.connectTimeout);
    cli.set_read_timeout(req.readTimeout);
    cli.set_write_timeout(req.connectTimeout);
    cli.set_keep_alive(false);

    httplib::Request r;
    r.method = req.method;
    r.path = path;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    if (req.method != "GET" && req.method != "DELETE") {
      // httplib's headers are a multimap, so this adds a line rather than replacing one: the type
      // belongs in contentType, not also in req.headers.
      r.headers.emplace("Content-Type", req.contentType);
      r.body = req.body;
    }
    // good is set from the status before the body arrives and decides whether onData sees it.
    // ended records that onData chose to stop, which httplib reports like a failure.
    bool good = false, ended = false;
    auto heard = std::chrono::steady_clock::now();
    r.response_handler = [&](const httplib::Response& res) {
      heard = std::chrono::steady_clock::now();
      out.status = res.status;
      // Names are lowered for header() to find them; of a header sent twice, the first is kept.
      for (const auto& [k, v] : res.headers) out.headers.emplace(ozcli::asciiLower(k), v);
      good = res.status >= 200 && res.status < 300;
      return true;
    };
    r.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      heard = std::chrono::steady_clock::now();
      // The flag is read before good, so a long error body that is being dropped can be broken off
      // too.
      if (req.stop && *req.stop) return false;
      if (!good) return true;
      if (!onData(std::string_view(data, n))) {
        ended = true;
        return false;
      }
      return true;
    };

    // A silent server keeps the request in a blocking read: the watcher breaks it off.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    std::thread watcher;
    if (req.stop) {
      watcher = std::thread([&] {
        std::unique_lock lock(mu);
        while (!done) {
          // The flag is a bare atomic that wakes nobody, so it is polled every 20 milliseconds.
          // Waiting on cv releases mu, which lets the sender set done, and its notify ends the
          // wait early.
          if (*req.stop) {
            cli.stop();
            return;
          }
          cv.wait_for(lock, std::chrono::milliseconds(20));
        }
      });
    }
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool sent = cli.send(r, res, err);
    {
      // Setting done under mu keeps the notify from falling between the watcher's test and its
      // wait. The join must follow, as the watcher uses cli, mu and done by reference.
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    if (watcher.joinable()) watcher.join();

    // Comes before the error check: a request broken off by the flag also fails in send, and would
    // be reported as a lost connection.
    if (req.stop && *req.stop) {
      out.stopped = true;
      return out;
    }
    // Canceled together with ended means onData had enough, which leaves error empty. Canceled
    // without it is still a failure.
    if (!sent && !(ended && err == httplib::Error::Canceled)) {
      out.error =
          failure(err, host, req, std::chrono::steady_clock::now() - heard, out.status != 0);
      return out;
    }
    // Fills in the status from the final response if the response handler left none.
    if (out.status == 0) out.status = res.status;
  } catch (const std::exception& e) {
    out.error = "the request to " + host + " failed: " + e.what();
  }
  return out;
}

// ---- server-sent events ---------------------------------------------------------------

bool EventStream::feed(std::string_view bytes) {
  for (char c : bytes) {
    // The flag outlives the call, so a "\r\n" split between two pieces is still one line end.
    // Otherwise the "\n" would count as a blank line and close the event too early.
    if (skipLF_) {
      skipLF_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      skipLF_ = c == '\r';
      // On false the line stays in pending_, so the stream must not be fed again after that.
      if (!line(pending_)) return false;
      pending_.clear();
      continue;
    }
    if (pending_.size() >= kMaxEvent) {
      tooLarge_ = true;
      return false;
    }
    pending_ += c;
  }
  return true;
}

bool EventStream::finish() {
  // The last line may lack its line end and has to join the event before the blank line below
  // delivers it.
  if (!pending_.empty()) {
    if (!line(pending_)) return false;
    pending_.clear();
  }
  return line("");
}

bool EventStream::line(std::string_view l) {
  if (l.empty()) {
    // Blank lines in a row, or after comments alone, deliver nothing.
    if (!hasData_) return true;
    hasData_ = false;
    // Emptied before the callback runs, so the next event starts clean whatever onEvent answers.
    std::string data = std::exchange(data_, {});
    return onEvent_(data);
  }
  if (l.front() == ':') return true;
  size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
  // Just one space is dropped: "data:  x" yields " x". A line "data" without a colon counts as an
  // empty value.
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field != "data") return true;
  // hasData_ is asked rather than whether data_ is empty, so an empty first line counts: "data:"
  // then "data: b" give "\nb".
  if (hasData_) data_ += '\n';
  if (data_.size() + value.size() > kMaxEvent) {
    tooLarge_ = true;
    return false;
  }
  data_ += value;
  hasData_ = true;
  return true;
}

}  // namespace ozmd
