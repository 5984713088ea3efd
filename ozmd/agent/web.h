#pragma once
// The agent's web page, for its owner: the page's files (built into the program) and
// browser sessions. A browser signs in once with the agent's password and from then on
// carries a session cookie instead, so the password never stays in the browser. A request
// of a session that changes something must also carry the session's CSRF token
// (X-CSRF-Token) and, when the browser names one, the agent's own Origin: another site
// cannot make a signed-in browser act, and the cookie (SameSite=Strict) is not sent to it
// either. Sessions live in memory: a restart of ozmd signs browsers out.
//
// The routes answered without the password (the page, signing in, and what a browser
// brings back from elsewhere) are the open table of routes.cc.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/texts.h"
#include "http/message.h"

namespace ozmd::agent {

class WebSessions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{12 * 3600};
  // Open sessions per agent at most; a new one beyond ends the one closest to its end.
  static constexpr size_t kMostPerAgent = 32;
  static constexpr std::string_view kCookie = "zorbu_session";

  // A new session of agent: the cookie's value and the CSRF token. False when no
  // random bytes could be had.
  bool open(const std::string& agent, Clock::time_point now, std::string& id, std::string& csrf);
  // The CSRF token of id when it is a live session of agent.
  std::optional<std::string> find(const std::string& agent, std::string_view id,
                                  Clock::time_point now);
  void close(const std::string& agent, std::string_view id);
  // Ends every session of an agent that was deleted.
  void forget(const std::string& agent);

 private:
  struct Session {
    std::string agent, csrf;
    Clock::time_point ends;
  };
  std::mutex mu_;  // a leaf
  // By the digest of the cookie's value, so that the values are kept nowhere.
  std::map<std::string, Session> sessions_;  // guarded by mu_
};

// The value of cookie name in a Cookie header; "" when it has none.
std::string cookieValue(std::string_view header, std::string_view name);
// The Set-Cookie header of a session: value, or an ended session when value is empty.
std::string sessionCookie(std::string_view value, bool secure);
// Whether r came from a page of the site it was sent to: its Origin, when it has one,
// names the same scheme and host.
bool sameOrigin(const Request& r);
// The scheme and host the browser sees, "http://zed.localhost:8080".
std::string siteOrigin(const Request& r);

// The page's files, built into the program from ozmd/web/ (named by their path there).
std::span<const ozcli::EmbeddedText> webFiles();
bool isPagePath(std::string_view path);
// The answer to GET "/" (index.html) or "/assets/FILE", with a policy that lets the page
// run its own script only and load nothing from elsewhere.
Response pageFile(const Request& r);

}  // namespace ozmd::agent
