#include "net/http.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/build_info.h"
#include "cli/format.h"
#include "cli/text.h"
#include "net/curl_api.h"
#include "net/url.h"

namespace ozcli {

Body Body::of(const json& v) { return raw(encodeJSON(v, JsonStyle::Compact)); }
Body Body::of(const record& v) { return raw(encodeJSON(v, JsonStyle::Compact)); }

namespace {

constexpr long kConnectTimeoutSec = 20;  // curl counts the TLS handshake in it
constexpr auto kRequestTimeout = std::chrono::seconds(300);
constexpr long kIdleConnectionSec = 90;
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxErrorText = 500;
constexpr const char* kLoopback = "localhost,127.0.0.0/8,::1";
constexpr const char* kReachHint = "check your connection and the address";
constexpr const char* kProxyHint =
    "check the proxy (https_proxy, http_proxy, all_proxy); hosts listed in no_proxy are reached "
    "directly";
constexpr size_t kMaxDecodeError = 200;
// The protocols a handle may use, as bits: how libcurl before 7.85 takes them. Numbered
// here, as the headers of later ones mark the names deprecated.
constexpr auto kProtocolBits = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
constexpr auto kRedirectProtocolBits = static_cast<CURLoption>(CURLOPTTYPE_LONG + 182);

std::chrono::seconds stallLimit = kStallLimit;  // curl counts it in whole seconds
const UploadProgress* uploadWatch = nullptr;    // see UploadWatch

// Type checks of the value, as curl's own curl_easy_setopt macro makes them.
template <class T>
CURLcode setopt(CURL* h, CURLoption option, T value) {
  static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                "libcurl takes a long, a curl_off_t or a pointer");
  return curlApi().easy_setopt(h, option, value);
}

// The process's one handle: its connection, TLS session and DNS caches survive
// curl_easy_reset, which is what makes keep-alive work across calls.
class Client {
 public:
  Client() {
    curlApi().global_init(CURL_GLOBAL_DEFAULT);
    handle_ = curlApi().easy_init();
  }
  ~Client() {
    if (handle_ != nullptr) curlApi().easy_cleanup(handle_);
    curlApi().global_cleanup();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  CURL* handle() const { return handle_; }
  std::mutex& mutex() { return mu_; }

 private:
  CURL* handle_ = nullptr;
  std::mutex mu_;
};

Client& client() {
  static Client c;
  return c;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// RFC 7230 token characters: what a method or a header name may hold.
bool isTokenChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// A header value may not smuggle in another header or end the head early.
bool isValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// "x-api-key" -> "X-Api-Key"; a name with a character outside the token set is left as
// it is (and later refused), as Go's textproto does.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return out;
}

// The error text of a failed answer and the service's error code, if it gave one.
std::string failureText(std::string_view body, std::string& code) {
  std::string_view trimmed = trimUnicodeSpace(body);
  auto doc = record::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string(trimmed);
  const record* member = nullptr;
  for (const auto& [key, value] : doc.items())
    if (equalFold(key, "error")) member = &value;
  if (member == nullptr) return std::string(trimmed);

  if (member->is_object()) {
    std::string c, m;
    bool strings = true;
    for (const auto& [key, value] : member->items()) {
      std::string* field = equalFold(key, "code") ? &c : equalFold(key, "message") ? &m : nullptr;
      if (field == nullptr || value.is_null()) continue;
      if (!value.is_string()) {
        strings = false;
        break;
      }
      *field = value.get<std::string>();
    }
    if (strings && (!c.empty() || !m.empty())) {
      code = std::move(c);
      return m;
    }
  }
  return member->is_string() ? member->get<std::string>() : std::string();
}

cliErr statusErr(long status, std::string_view body) {
  std::string code;
  std::string text = failureText(body, code);
  if (text.size() > kMaxErrorText) {
    text.resize(kMaxErrorText);
    text += "\u2026";
  }
  int exit = status == 401 || status == 403 ? kExitAuth
             : status == 404                ? kExitNotFound
                                            : kExitError;
  cliErr e("HTTP " + std::to_string(status) + " " + (code.empty() ? text : code + ": " + text), "",
           exit);
  e.httpStatus = status;
  e.serviceCode = std::move(code);
  e.serviceText = std::move(text);
  return e;
}

cliErr reachErr(std::string_view host, std::string_view reason) {
  return errHint("cannot reach " + std::string(host) + ": " + std::string(reason), kReachHint,
                 kExitError);
}

// The proxy's address for messages: its credentials stay out.
std::string proxyShown(std::string_view proxy) {
  size_t start = proxy.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = proxy.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = proxy.size();
  size_t at = proxy.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(proxy);
  return std::string(proxy.substr(0, start)) + std::string(proxy.substr(at + 1));
}

cliErr proxyErr(std::string_view proxy, std::string_view reason) {
  return errHint("proxy " + proxyShown(proxy) + " could not be reached: " + std::string(reason),
                 kProxyHint, kExitError);
}

// A redirect that is answered rather than followed; like any status of 300 or more it
// fails with exit code 1 and leaves the hint to the caller.
cliErr redirectErr(long status, std::string_view method, std::string_view next,
                   std::string_view why) {
  std::string of = method.empty() ? "" : " of " + std::string(method);
  cliErr e("HTTP " + std::to_string(status) + " redirect" + of + " to " + redactedAddress(next) +
           " not followed: " + std::string(why));
  e.httpStatus = status;
  return e;
}

// Why text is not JSON, found without building anything; nullopt when its syntax is
// sound. The decoder's own error quotes the token it stopped in, which in an answer
// that is one long string is the whole answer, copied several times over.
class JsonCheck {
 public:
  explicit JsonCheck(std::string_view s) : s_(s) {}

  std::optional<std::string> run() {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // the decoder skips a byte order mark
    std::vector<char> open;
    for (;;) {
      space();
      Step st = value(open);
      if (st == Step::Fail) return err_;
      if (st == Step::Opened) continue;
      for (;;) {
        space();
        if (open.empty()) {
          if (i_ != s_.size()) {
            fail("unexpected content after the value");
            return err_;
          }
          return std::nullopt;
        }
        char close = open.back() == '{' ? '}' : ']';
        if (at(',')) {
          ++i_;
          if (open.back() == '{' && !key()) return err_;
          break;
        }
        if (!at(close)) {
          fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
          return err_;
        }
        ++i_;
        open.pop_back();
      }
    }
  }

 private:
  enum class Step { Fail, Done, Opened };

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  Step fail(std::string_view why) {
    err_ = std::string(why) + " at byte " + std::to_string(i_ + 1);
    if (i_ >= s_.size()) err_ = std::string(why) + " at the end";
    return Step::Fail;
  }
  Step unexpected() {
    if (i_ >= s_.size()) return fail("unexpected end");
    auto b = static_cast<unsigned char>(s_[i_]);
    char shown[8];
    std::snprintf(shown, sizeof shown, b >= 0x21 && b < 0x7f ? "'%c'" : "0x%02X", b);
    return fail(std::string("unexpected ") + shown);
  }

  bool key() {
    space();
    if (!at('"')) return unexpected(), false;
    if (string() == Step::Fail) return false;
    space();
    if (!at(':')) return fail("expected ':'"), false;
    ++i_;
    return true;
  }

  Step value(std::vector<char>& open) {
    if (i_ >= s_.size()) return unexpected();
    char c = s_[i_];
    if (c == '{' || c == '[') {
      ++i_;
      space();
      if (at(c == '{' ? '}' : ']')) {
        ++i_;
        return Step::Done;
      }
      open.push_back(c);
      if (c == '{' && !key()) return Step::Fail;
      return Step::Opened;
    }
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    for (std::string_view word : {"true", "false", "null"})
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return Step::Done;
      }
    return unexpected();
  }

  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    return i_ > start;
  }

  Step number() {
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (!digits()) {
      return fail("invalid number");
    }
    if (at('.')) {
      ++i_;
      if (!digits()) return fail("invalid number");
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return fail("invalid number");
    }
    return Step::Done;
  }

  std::optional<unsigned> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + static_cast<size_t>(k)];
      int d = isDigit(c)                                       ? c - '0'
              : (asciiLower(c) >= 'a' && asciiLower(c) <= 'f') ? asciiLower(c) - 'a' + 10
                                                               : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    i_ += 4;
    return v;
  }

  // Strict UTF-8 as the decoder wants it: no overlong forms, no surrogates, nothing
  // past U+10FFFF.
  bool utf8() {
    auto b = [&](size_t k) {
      return static_cast<unsigned char>(i_ + k < s_.size() ? s_[i_ + k] : 0);
    };
    unsigned char c = b(0);
    auto in = [](unsigned char x, unsigned char lo, unsigned char hi) {
      return x >= lo && x <= hi;
    };
    size_t n = 0;
    if (in(c, 0xC2, 0xDF)) {
      n = in(b(1), 0x80, 0xBF) ? 2 : 0;
    } else if (c == 0xE0) {
      n = in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xED) {
      n = in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (in(c, 0xE1, 0xEF)) {
      n = in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xF0) {
      n = in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    } else if (in(c, 0xF1, 0xF3)) {
      n = in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    } else if (c == 0xF4) {
      n = in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    }
    i_ += n;
    return n != 0;
  }

  Step string() {
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) return fail("unterminated string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Step::Done;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c >= 0x80) {
        if (!utf8()) return fail("invalid UTF-8 in a string");
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (i_ < s_.size() && std::string_view("\"\\/bfnrt").find(s_[i_]) != std::string_view::npos) {
        ++i_;
        continue;
      }
      if (!at('u')) return fail("invalid escape in a string");
      ++i_;
      std::optional<unsigned> u = hex4();
      if (!u) return fail("invalid \\u escape in a string");
      if (*u >= 0xDC00 && *u <= 0xDFFF) return fail("lone surrogate in a string");
      if (*u >= 0xD800 && *u <= 0xDBFF) {
        if (s_.substr(i_, 2) != "\\u") return fail("lone surrogate in a string");
        i_ += 2;
        std::optional<unsigned> low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("lone surrogate in a string");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
};

// The decoder's error without its "[json.exception...] " tag and the quote of the
// last token read, and short whatever else it says.
std::string decodeError(std::string_view what) {
  if (size_t end = what.find("] "); what.starts_with("[") && end != std::string_view::npos)
    what.remove_prefix(end + 2);
  what = what.substr(0, what.find("; last read"));
  if (what.size() > kMaxDecodeError) return std::string(what.substr(0, kMaxDecodeError)) + "\u2026";
  return std::string(what);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curlApi().url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* s = nullptr;
  if (curlApi().url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return "";
  std::string out(s);
  curlApi().free(s);
  return out;
}

// "scheme://host:port" with the default port filled in: a credential stays with it.
std::string originOf(const std::string& url) {
  UrlHandle u(curlApi().url());
  if (!u || curlApi().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  return asciiLower(urlPart(u.get(), CURLUPART_SCHEME, 0)) + "://" +
         asciiLower(urlPart(u.get(), CURLUPART_HOST, 0)) + ":" +
         urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

std::string lowerFirst(std::string s) {
  // "Recv failure" reads better mid-sentence as "recv failure"; "SSL ..." stays.
  if (s.size() > 1 && isAlpha(s[1]) && asciiLower(s[1]) == s[1]) s[0] = asciiLower(s[0]);
  return s;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void setHeader(HeaderList& list, std::string name, std::string value) {
  for (auto& [n, v] : list)
    if (equalFold(n, name)) {
      v = std::move(value);
      return;
    }
  list.emplace_back(std::move(name), std::move(value));
}

bool hasHeader(const HeaderList& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

void dropHeader(HeaderList& list, std::string_view name) {
  std::erase_if(list, [&](const auto& h) { return equalFold(h.first, name); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curlApi().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curlApi().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// One request of a redirect chain and what came back for it.
struct Hop {
  CURL* handle = nullptr;
  std::string method;
  std::string url;
  std::string proxy;  // "" for a direct connection
  const std::string* body = nullptr;
  const HeaderList* headers = nullptr;
  std::chrono::steady_clock::time_point deadline;

  std::string data;
  size_t cap = 0;
  bool truncated = false;
  const Sink* sink = nullptr;  // a streamed answer: a good body goes here, not into data
  bool started = false;        // sink->start was called
  Err sinkErr;                 // what the sink refused the answer with
  int headStatus = 0;          // status of the head being read (1xx heads come first)
  bool headDone = false;       // a final head was read: the body is being received
  bool connected = false;      // the connection (and TLS) was ready and the request went out
  bool seesConnect = false;    // libcurl tells that moment (7.80 and later): see requestSent
  char errbuf[CURL_ERROR_SIZE] = {};
};

// A streamed answer that is the final one and good: the sink takes it.
bool forSink(const Hop& hop) {
  return hop.sink != nullptr && hop.headDone && hop.headStatus >= 200 && hop.headStatus < 300;
}

Err startSink(Hop& hop) {
  hop.started = true;
  return hop.sink->start ? hop.sink->start() : Err{};
}

size_t onData(char* ptr, size_t size, size_t n, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  size_t len = size * n;
  if (forSink(*hop)) {
    if (!hop->started) hop->sinkErr = startSink(*hop);
    if (!hop->sinkErr && hop->sink->write) hop->sinkErr = hop->sink->write({ptr, len});
    return hop->sinkErr ? CURL_WRITEFUNC_ERROR : len;
  }
  if (hop->sink != nullptr) return len;  // the body of a failure or a redirect: not wanted
  if (hop->data.empty() && hop->handle != nullptr) {
    // Room for the announced length at once, not a string that doubles its way there.
    curl_off_t announced = -1;
    curlApi().easy_getinfo(hop->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) hop->data.reserve(std::min(static_cast<size_t>(announced), hop->cap));
  }
  size_t room = hop->cap - hop->data.size();
  if (len > room) {
    // Stop reading: what fits is the answer, the rest is never read.
    hop->data.append(ptr, room);
    hop->truncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  hop->data.append(ptr, len);
  return len;
}

size_t onHeader(char* ptr, size_t size, size_t n, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  std::string_view line(ptr, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    hop->headStatus =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && hop->headStatus >= 200) {
    hop->headDone = true;
  }
  return size * n;
}

int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t total, curl_off_t sent) {
  const auto* hop = static_cast<const Hop*>(clientp);
  if (uploadWatch != nullptr && hop->body != nullptr && total > 0)
    (*uploadWatch)(static_cast<uint64_t>(sent), static_cast<uint64_t>(total));
  return 0;
}

int onConnected(void* clientp, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(clientp);
  // A proxy's answer to CONNECT is not the answer.
  hop->headStatus = 0;
  hop->headDone = false;
  hop->connected = true;
  return CURL_PREREQFUNC_OK;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::optional<uint32_t> ipv4(std::string_view s) {
  uint32_t out = 0;
  int parts = 0;
  while (parts < 4) {
    size_t n = 0;
    uint32_t part = 0;
    while (n < s.size() && n < 3 && isDigit(s[n])) part = part * 10 + uint32_t(s[n++] - '0');
    if (n == 0 || part > 255) return std::nullopt;
    out = out << 8 | part;
    s.remove_prefix(n);
    if (++parts < 4) {
      if (!s.starts_with('.')) return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Whether a no_proxy list names host (lower case, without brackets or a final dot):
// "*" names every host, a name itself and the names under it (a leading "." changes
// nothing), an IPv4 block "a.b.c.d/n" the addresses in it, any other address itself.
bool bypassesProxy(std::string_view host, std::string_view list) {
  if (trim(list) == "*") return true;
  std::optional<uint32_t> hostIp = ipv4(host);
  while (!list.empty()) {
    size_t end = list.find_first_of(", \t");
    std::string entry = asciiLower(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.starts_with('[')) entry = entry.substr(1, entry.find(']') - 1);
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<uint32_t> net = ipv4(std::string_view(entry).substr(0, slash));
      std::optional<int64_t> bits = parseInt64(std::string_view(entry).substr(slash + 1));
      if (!hostIp || !net || !bits || *bits < 0 || *bits > 32) continue;
      uint32_t mask = *bits == 0 ? 0 : ~uint32_t(0) << (32 - *bits);
      if ((*hostIp & mask) == (*net & mask)) return true;
      continue;
    }
    std::string_view name = entry;
    if (name.starts_with('.')) name.remove_prefix(1);
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) continue;
    if (host == name) return true;
    if (!hostIp && host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

// The proxy for an address, read from the environment as curl reads it: http_proxy for
// http (there is no upper-case form: a web server's CGI could set it), https_proxy or
// HTTPS_PROXY for https, else all_proxy or ALL_PROXY; "" when none is set or no_proxy
// (always extended by this machine's own addresses) names the host.
std::string proxyFor(const std::string& url) {
  UrlHandle u(curlApi().url());
  if (!u || curlApi().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string scheme = asciiLower(urlPart(u.get(), CURLUPART_SCHEME, 0));
  std::string proxy = envValue((scheme + "_proxy").c_str());
  if (proxy.empty() && scheme != "http") proxy = envValue((asciiUpper(scheme) + "_PROXY").c_str());
  if (proxy.empty()) proxy = envValue("all_proxy");
  if (proxy.empty()) proxy = envValue("ALL_PROXY");
  if (proxy.empty()) return "";

  std::string host = asciiLower(urlPart(u.get(), CURLUPART_HOST, 0));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.pop_back();
  std::string noProxy = envValue("no_proxy");
  if (noProxy.empty()) noProxy = envValue("NO_PROXY");
  if (bypassesProxy(host, noProxy) || bypassesProxy(host, kLoopback)) return "";
  return proxy;
}

// "HOST:PORT" of an address whose host is localhost or a name below it, else "".
std::string loopbackName(const std::string& url) {
  UrlHandle u(curlApi().url());
  if (!u || curlApi().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string host = asciiLower(urlPart(u.get(), CURLUPART_HOST, 0));
  std::string bare = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  if (bare != "localhost" && !bare.ends_with(".localhost")) return "";
  return host + ":" + urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Sets every option afresh: nothing of the previous request carries over but the
// handle's caches.
CURLcode perform(CURL* h, Hop& hop, std::string& reason) {
  curlApi().easy_reset(h);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      hop.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    reason = "timeout awaiting response headers";
    return CURLE_OPERATION_TIMEDOUT;
  }

  Slist headers;
  for (const auto& [name, value] : *hop.headers)
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
      return CURLE_OUT_OF_MEMORY;
  // curl's own defaults that are not ours; a "Name:" line removes a header.
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!hasHeader(*hop.headers, name) && !append(headers, std::string(name) + ":"))
      return CURLE_OUT_OF_MEMORY;

  std::string caFile = envValue("SSL_CERT_FILE");
  std::string caDir = envValue("SSL_CERT_DIR");

  // localhost and the names below it are this machine (RFC 6761), whatever the resolver
  // says: libcurl knows so itself from 7.78 on, older ones ask the system (which often
  // knows only "localhost" itself).
  Slist loopback;
  if (std::string name = loopbackName(hop.url);
      !name.empty() && !append(loopback, name + ":127.0.0.1,[::1]"))
    return CURLE_OUT_OF_MEMORY;

  setopt(h, CURLOPT_URL, hop.url.c_str());
  if (loopback) setopt(h, CURLOPT_RESOLVE, loopback.get());
  setopt(h, CURLOPT_NOSIGNAL, 1L);
  setopt(h, CURLOPT_ERRORBUFFER, hop.errbuf);
  if (setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    setopt(h, kProtocolBits, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    setopt(h, kRedirectProtocolBits, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  }
  // Redirects are followed by hand, so that the credential rule is ours (see exchange).
  setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Chosen here rather than by curl, so that a failure can name the proxy; "" turns
  // curl's own reading of the environment off.
  setopt(h, CURLOPT_PROXY, hop.proxy.c_str());
  // A peer that stops sending (or reading) does not hold the program for the whole
  // request limit.
  setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallLimit.count()));
  setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSec);
  setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // gzip only: it gets most of what compression saves on long answers (logs, lists) at
  // next to no cost, where brotli at a server's usual settings costs about a millisecond
  // of its time for every short answer, more than the rest of a local request.
  setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) setopt(h, CURLOPT_CAPATH, caDir.c_str());
  setopt(h, CURLOPT_WRITEFUNCTION, onData);
  setopt(h, CURLOPT_WRITEDATA, &hop);
  setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  setopt(h, CURLOPT_HEADERDATA, &hop);
  hop.seesConnect = setopt(h, CURLOPT_PREREQFUNCTION, onConnected) == CURLE_OK;
  setopt(h, CURLOPT_PREREQDATA, &hop);
  setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  setopt(h, CURLOPT_HTTPHEADER, headers.get());

  static const std::string kEmpty;
  const std::string& m = hop.method;
  // POST, PUT and PATCH announce an empty body even when there is none.
  const std::string* body = hop.body;
  if (body == nullptr && (m == "POST" || m == "PUT" || m == "PATCH")) body = &kEmpty;
  if (m == "HEAD") {
    setopt(h, CURLOPT_NOBODY, 1L);
  } else if (body != nullptr) {
    setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    setopt(h, CURLOPT_POSTFIELDS, body->data());
    if (m != "POST") setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (uploadWatch != nullptr && !body->empty()) {
      setopt(h, CURLOPT_NOPROGRESS, 0L);
      setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      setopt(h, CURLOPT_XFERINFODATA, &hop);
    }
  } else if (m != "GET") {
    setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLcode rc = curlApi().easy_perform(h);
  setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  setopt(h, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
  return rc;
}

std::string urlError(CURLUcode rc) {
  if (curlApi().url_strerror != nullptr) return lowerFirst(curlApi().url_strerror(rc));
  return "malformed address (URL error " + std::to_string(static_cast<int>(rc)) + ")";
}

// Whether the connection (and TLS) was ready and the request went out. Without the
// callback for that moment (libcurl before 7.80), the time taken to reach it tells.
bool requestSent(CURL* h, const Hop& hop) {
  if (hop.seesConnect) return hop.connected;
  curl_off_t pretransfer = 0;
  curlApi().easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  return pretransfer > 0;
}

// Why a request did not complete, in a few lower-case words.
std::string failureReason(CURL* h, CURLcode rc, const Hop& hop) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "no such host";
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      curlApi().easy_getinfo(h, CURLINFO_OS_ERRNO, &err);
      if (err != 0) return asciiLower(std::system_category().message(static_cast<int>(err)));
      break;
    }
    case CURLE_OPERATION_TIMEDOUT: {
      if (std::string_view(hop.errbuf).starts_with("Operation too slow"))
        return "nothing received for " + std::to_string(stallLimit.count()) + " s";
      if (hop.headDone) return "timeout reading the answer";
      if (requestSent(h, hop)) return "timeout awaiting response headers";
      curl_off_t connectTime = 0;
      curlApi().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
      return connectTime > 0 ? "TLS handshake timeout" : "i/o timeout";
    }
    default:
      break;
  }
  std::string_view text = hop.errbuf[0] != '\0' ? hop.errbuf : curlApi().easy_strerror(rc);
  return lowerFirst(std::string(trimRight(text)));
}

// Whether a failure happened on the way to the proxy rather than past it.
bool proxyUnreachable(CURL* h, CURLcode rc) {
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT) return true;
  curl_off_t connectTime = 0;
  curlApi().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
  return rc == CURLE_OPERATION_TIMEDOUT && connectTime == 0;
}

struct Exchange {
  long status = 0;
  std::string body;
  bool truncated = false;
};

// Sends one request and follows redirects, at most 10 times and never from https to
// http. A GET or HEAD without body follows 301, 302, 303, 307 and 308 as itself; any
// other request only 307 and 308 within its origin, repeating method and body. The
// caller's check, if any, passes every target first. Credentials and cookies go only
// to the origin they were given for: once a redirect leaves it, they are dropped for
// the rest of the chain.
//
// With a sink the answer is streamed (see stream), and transport failures name the method
// and address instead of the host.
Err exchange(std::string_view method, std::string_view address, const Headers& extra,
             const Body& body, bool defaults, size_t cap, const RedirectCheck& checkRedirect,
             const Sink* sink, Exchange& out) {
  std::string meth = method.empty() ? "GET" : std::string(method);
  if (!isToken(meth)) return plainErr("invalid method " + quote(meth));
  auto unreachable = [&](std::string_view why) {
    if (sink == nullptr) return reachErr(urlAuthority(address), why);
    return errHint(meth + " " + quote(redactedAddress(address)) + ": " + std::string(why),
                   kReachHint, kExitError);
  };

  bool missing = false;
  std::string scheme = urlScheme(address, &missing);
  if (missing)
    return plainErr("parse " + quote(redactedAddress(address)) + ": missing protocol scheme");
  if (std::any_of(address.begin(), address.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      }))
    return plainErr("parse " + quote(redactedAddress(address)) +
                    ": invalid control character in URL");
  if (scheme != "http" && scheme != "https")
    return unreachable("unsupported protocol scheme " + quote(scheme));
  // Everything from here on is libcurl's.
  if (Err e = loadCurl()) return e;
  std::string url(address);
  {
    UrlHandle u(curlApi().url());
    if (!u) return plainErr("out of memory");
    if (CURLUcode rc = curlApi().url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
      return plainErr("parse " + quote(redactedAddress(address)) + ": " + urlError(rc));
  }

  HeaderList headers;
  if (defaults) {
    if (body.bytes) headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("User-Agent", userAgent("ozm"));
  }
  for (const auto& [name, value] : extra) {
    std::string key = canonicalHeaderKey(name);
    if (!isToken(key)) return unreachable("invalid header field name " + quote(key));
    if (!isValidHeaderValue(value))
      return unreachable("invalid header field value for " + quote(key));
    setHeader(headers, std::move(key), value);
  }

  Client& c = client();
  std::lock_guard lock(c.mutex());
  CURL* h = c.handle();
  if (h == nullptr) return unreachable("cannot start the HTTP client");

  Hop hop;
  hop.handle = h;
  hop.method = meth;
  hop.url = url;
  hop.proxy = proxyFor(url);
  hop.body = body.bytes ? &*body.bytes : nullptr;
  hop.headers = &headers;
  hop.deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  hop.cap = cap;
  hop.sink = sink;
  std::string origin = originOf(url);
  bool write = hop.body != nullptr || (meth != "GET" && meth != "HEAD");

  for (int redirects = 0;; ++redirects) {
    std::string reason;
    CURLcode rc = perform(h, hop, reason);
    long status = 0;
    curlApi().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (hop.sinkErr) return std::move(hop.sinkErr);
    // Only an answer cut at our own limit is kept: one that ended early (shorter than
    // its Content-Length, a connection that broke or stalled) is not the answer.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.truncated)) {
      if (reason.empty()) reason = failureReason(h, rc, hop);
      if (!hop.proxy.empty() && !requestSent(h, hop) && proxyUnreachable(h, rc))
        return proxyErr(hop.proxy, reason);
      return unreachable(reason);
    }
    char* location = nullptr;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && rc == CURLE_OK) curlApi().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr || *location == '\0') {
      if (sink != nullptr && !hop.started && status >= 200 && status < 300) {
        if (Err e = startSink(hop)) return e;
      }
      out.status = status;
      out.body = std::move(hop.data);
      out.truncated = hop.truncated;
      return {};
    }

    if (redirects == kMaxRedirects) return unreachable("stopped after 10 redirects");
    std::string next = location;
    std::string nextScheme = urlScheme(next);
    if (nextScheme != "http" && nextScheme != "https")
      return unreachable("unsupported protocol scheme " + quote(nextScheme));
    // What went out over TLS is not repeated, nor its answer taken, in the clear.
    if (urlScheme(hop.url) == "https" && nextScheme == "http")
      return redirectErr(status, "", next, "it leaves https for plain http");
    // A write goes only where it was addressed, and only as itself: sent on elsewhere
    // its body would reach a party it was not meant for, and turned into a GET it
    // would report success for something that was never done.
    if (write) {
      if (status != 307 && status != 308)
        return redirectErr(status, meth, next, "it would be sent again as a GET");
      if (originOf(next) != origin)
        return redirectErr(status, meth, next, "it leads to another origin");
    }
    if (checkRedirect)
      if (Err e = checkRedirect(next)) return e;
    if (originOf(next) != origin) {
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
        dropHeader(headers, name);
    }
    hop.url = std::move(next);
    hop.proxy = proxyFor(hop.url);
    hop.data.clear();
    hop.truncated = false;
    hop.started = false;
    hop.headStatus = 0;
    hop.headDone = false;
    hop.connected = false;
    hop.errbuf[0] = '\0';
  }
}

}  // namespace

void setStallLimitForTests(std::chrono::seconds limit) { stallLimit = limit; }

UploadWatch::UploadWatch(UploadProgress progress) : progress_(std::move(progress)) {
  uploadWatch = &progress_;
}

UploadWatch::~UploadWatch() { uploadWatch = nullptr; }

Err call(std::string_view method, std::string_view address, const Headers& headers,
         const Body& body, Into result) {
  Exchange ex;
  if (Err e = exchange(method, address, headers, body, true, kMaxAnswerBytes, {}, nullptr, ex))
    return e;
  if (ex.status >= 300) return statusErr(ex.status, ex.body);
  if (ex.body.empty()) return {};
  if (result.raw != nullptr) {
    *result.raw = std::move(ex.body);
  } else if (result.decoded != nullptr) {
    if (auto why = JsonCheck(ex.body).run()) return plainErr("invalid JSON in answer: " + *why);
    try {
      *result.decoded = json::parse(ex.body);
    } catch (const std::exception& e) {
      return plainErr("invalid JSON in answer: " + decodeError(e.what()));
    }
  }
  return {};
}

Err fetch(std::string_view method, std::string_view address, const Headers& headers,
          const Body& body, size_t maxBytes, Answer& out, const RedirectCheck& checkRedirect) {
  Exchange ex;
  if (Err e = exchange(method, address, headers, body, false, maxBytes, checkRedirect, nullptr, ex))
    return e;
  out.status = ex.status;
  out.body = std::move(ex.body);
  out.truncated = ex.truncated;
  return {};
}

Err stream(std::string_view method, std::string_view address, const Headers& headers,
           const Sink& sink, long& status) {
  Exchange ex;
  if (Err e = exchange(method, address, headers, Body::none(), false, 0, {}, &sink, ex)) return e;
  status = ex.status;
  return {};
}

}  // namespace ozcli
