/*
 * Answers for the agent's page files and keeps track of signed-in browsers. open() makes a
 * session, sessionCookie() wraps its id for the browser, and on a later request cookieValue()
 * takes the id out again for find(), which returns the CSRF token the caller has to compare.
 * Expired sessions have no timer: open() sweeps them all and find() drops the one it meets.
 */
#include "agent/web.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "cli/encoding.h"
#include "cli/text.h"
#include "storage/secrets.h"

namespace ozmd::agent {

namespace {

// The page runs its own script and styles only, talks to its own site only, and no other
// site may frame it. Whatever a model or a tool wrote is shown as text by the page; this
// policy is what stops it should the page ever slip.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; font-src 'self'; manifest-src 'self'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// open(), find() and close() must all build their key with this: a lookup by the plain id would
// find nothing.
std::string digestOf(std::string_view id) { return ozcli::sha256Hex(id); }

}  // namespace

bool WebSessions::open(const std::string& agent, Clock::time_point now, std::string& id,
                       std::string& csrf) {
  auto i = newToken("");
  auto c = newToken("");
  // Both tokens are there before an output or the map is touched, so a failure leaves everything
  // as it was.
  if (!i || !c) return false;
  id = std::move(*i);
  csrf = std::move(*c);
  std::lock_guard lock(mu_);
  // Swept before the count below, so that sessions already over do not push out a live one.
  std::erase_if(sessions_, [&](const auto& s) { return s.second.ends <= now; });
  std::vector<std::map<std::string, Session>::iterator> mine;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.agent == agent) mine.push_back(it);
  }
  // With 32 live sessions one is removed and the new one makes 32 again. As all get the same
  // lifetime, the one closest to its end is the one opened first.
  if (mine.size() >= kMostPerAgent) {
    auto first = *std::min_element(mine.begin(), mine.end(),
                                   [](auto a, auto b) { return a->second.ends < b->second.ends; });
    sessions_.erase(first);
  }
  // find() does not move this end: a session is over 12 hours after signing in, however much it is
  // used.
  sessions_[digestOf(id)] = Session{agent, csrf, now + kLifetime};
  return true;
}

std::optional<std::string> WebSessions::find(const std::string& agent, std::string_view id,
                                             Clock::time_point now) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(digestOf(id));
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.ends <= now) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // A session belongs to the one agent it signed in to, whatever host the cookie reached.
  if (it->second.agent != agent) return std::nullopt;
  return it->second.csrf;
}

void WebSessions::close(const std::string& agent, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(digestOf(id));
  if (it != sessions_.end() && it->second.agent == agent) sessions_.erase(it);
}

void WebSessions::forget(const std::string& agent) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& s) { return s.second.agent == agent; });
}

// For the header a=1; b="x" and the name b, the first pair ends at 3, the search goes on at 4, and
// the trimmed b="x" gives x without its quotes. The first match wins, and an empty value looks the
// same as no cookie.
std::string cookieValue(std::string_view header, std::string_view name) {
  size_t i = 0;
  while (i < header.size()) {
    size_t semi = header.find(';', i);
    std::string_view pair =
        ozcli::trim(header.substr(i, semi == std::string_view::npos ? semi : semi - i));
    // Only the first '=' divides the pair, so a value may hold more of them.
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && ozcli::trim(pair.substr(0, eq)) == name) {
      std::string_view v = ozcli::trim(pair.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    if (semi == std::string_view::npos) break;
    i = semi + 1;
  }
  return "";
}

std::string sessionCookie(std::string_view value, bool secure) {
  // An empty value gives Max-Age=0, which makes the browser drop the cookie; otherwise it is 43200
  // seconds, as long as the session. Path stays the same in both cases, since a browser replaces a
  // cookie only when its name, domain and path agree.
  std::string c = std::string(WebSessions::kCookie) + "=" + std::string(value) +
                  "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                  (value.empty() ? "0" : std::to_string(WebSessions::kLifetime.count()));
  if (secure) c += "; Secure";
  return c;
}

std::string siteOrigin(const Request& r) {
  // The scheme is taken from the forwarded header, so without one the site counts as http.
  bool tls = ozcli::equalFold(ozcli::trim(r.forwardedProto), "https");
  return (tls ? "https://" : "http://") + ozcli::asciiLower(r.host);
}

bool sameOrigin(const Request& r) {
  if (r.origin.empty()) return true;  // not a browser's cross-site request
  // Both sides are lower case, as scheme and host ignore case. The Origin "null", which browsers
  // send for sandboxed frames, equals no site and is refused.
  return ozcli::asciiLower(ozcli::trim(r.origin)) == siteOrigin(r);
}

bool isPagePath(std::string_view path) { return path == "/" || path.starts_with("/assets/"); }

Response pageFile(const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    return errorAnswer({405, "method_not_allowed", "method not allowed"});
  }
  // The path must have passed isPagePath: "/assets/app.js" loses its first 8 characters and leaves
  // app.js, while substr would throw on a path shorter than that.
  std::string_view name = r.path == "/" ? "index.html" : std::string_view(r.path).substr(8);
  // The files and their tags, worked out once.
  static const auto kTagged = [] {
    std::map<std::string_view, std::pair<std::string_view, std::string>> m;
    for (const auto& f : webFiles()) m[f.name] = {f.data, ozcli::sha256Hex(f.data).substr(0, 32)};
    return m;
  }();
  auto file = kTagged.find(name);
  if (file == kTagged.end()) return errorAnswer({404, "not_found", "no such path"});
  const std::string& digest = file->second.second;
  Response res;
  // Set before the 304 below, so that it carries them too. no-cache lets the browser keep a file
  // but ask with its tag before each use, so a new build shows at once.
  res.headers = {{"Content-Security-Policy", std::string(kPagePolicy)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"X-Frame-Options", "DENY"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Cache-Control", "no-cache"},
                 {"ETag", "\"" + digest + "\""}};
  if (!r.ifNoneMatch.empty() && tagListMatches(r.ifNoneMatch, digest)) {
    res.status = 304;
    res.contentType.clear();
    return res;
  }
  res.contentType = fileContentType(name);
  res.body = std::string(file->second.first);
  return res;
}

}  // namespace ozmd::agent
