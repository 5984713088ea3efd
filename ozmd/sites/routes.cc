/*
 * Sorts requests by their Host header: NAME.localhost belongs to an app's site or its agent, and
 * any other host to the service's own pages and API. beforeBody can refuse a request on its head,
 * fileAnswer can serve a stored file by a shorter way, and handle gives the full answer; nullopt
 * from the first two means that they have nothing to say. API calls are looked up in one route
 * table and run one at a time under mu_, while handle takes no such lock for sites. Requests for
 * an app's database through its site have a second table, in which each route names the right it
 * needs.
 */
#include "agent/host.h"
#include "cli/text.h"
#include "hosting/accept.h"
#include "http/route.h"
#include "net/url.h"
#include "sites/service.h"

namespace ozmd {

namespace {

Response notFound() { return errorAnswer({404, "not_found", "no such path"}); }
Response notAllowed() { return errorAnswer({405, "method_not_allowed", "method not allowed"}); }
Response collectionRefused() {
  return errorAnswer(
      {400, "bad_collection", "collection names are 1 to 64 letters, digits, _ or -"});
}

}  // namespace

namespace {

// The site a Host header names ("NAME.localhost", any port), "" for the service's own.
std::string siteLabel(const std::string& hostHeader) {
  // Host names ignore case, so "Shop.LOCALHOST:8080" gives "shop". The callers compare and look up
  // the label in lower case only.
  std::string lowered = ozcli::asciiLower(hostHeader);
  // Without the port: "[::1]:8080" keeps its brackets, "name.localhost:8080" loses ":8080".
  std::string_view host = ozcli::splitHostPort(lowered).host;
  constexpr std::string_view kSiteSuffix = ".localhost";
  // A bare "localhost" or ".localhost" has no name in front and counts as the service itself.
  // Inner dots stay: "a.b.localhost" gives "a.b".
  if (host.size() <= kSiteSuffix.size() || !host.ends_with(kSiteSuffix)) return "";
  return std::string(host.substr(0, host.size() - kSiteSuffix.size()));
}

}  // namespace

// For an API route only a failed token check is answered here. A malformed name, an unknown app or
// a failed load gives nullopt as well, and api() reports those. api() also repeats the token
// check, because mu_ is released in between and the app may have changed by then.
std::optional<Response> Service::beforeBody(const Request& r) {
  if (std::string label = siteLabel(r.host); !label.empty()) {
    if (agent::Host::isAgentPath(r.path)) return agents_->beforeBody(r, label);
    return std::nullopt;
  }
  auto m = findRoute(apiTable(), r.method, r.path);
  if (m.result != Routed::Found || !m.route->handler.ofApp) return std::nullopt;
  std::lock_guard lock(mu_);
  App app;
  bool found = false;
  // Every route marked ofApp has the app as its first placeholder, so args[0] is its name; a new
  // route with that mark must keep to this.
  const std::string& name = m.args[0];
  if (!ozcli::ozmValidAppID(name) || loadApp(name, app, found) || !found) return std::nullopt;
  if (auto e = authorize(r, app.name)) return errorAnswer(*e);
  return std::nullopt;
}

Response Service::handle(const Request& r) {
  if (std::string label = siteLabel(r.host); !label.empty()) {
    // An agent's API is answered without the service's lock (see agents_).
    if (agent::Host::isAgentPath(r.path)) {
      // The agent host may decline a path that looks like its own; the request then falls through
      // to the site below.
      if (auto answer = agents_->handle(r, label)) return std::move(*answer);
    }
    // Sites read through the cache and the read connection, never behind the writer.
    return site(r, label);
  }
  std::lock_guard lock(mu_);
  // The log read through the API shows every request answered before it.
  flushRequestLog();
  // Held in res because the cache is told after the change is made, still under the lock. Told
  // earlier, it could take in the old state again from a site read in between. A failed call
  // counts as a change too, which costs no more than a fresh read.
  Response res = api(r);
  // Whatever changed, sites see it from the next request on.
  if (r.method != "GET" && r.method != "HEAD") cache_.changed();
  return res;
}

// Gives a site's stored file, or nullopt when the request needs another way. With cachedOnly,
// anything the cache lacks also ends in nullopt instead of being read from storage.
std::optional<Response> Service::fileAnswer(const Request& r, bool cachedOnly) {
  // As handle would route it: a site's own file, not an agent's route, the app's
  // database or a running app's request.
  std::string label = siteLabel(r.host);
  // Both tests are needed for the database: "/_ozm/db" and "/_ozm/db/notes" are left out, while
  // "/_ozm/dbx" may still be a file of the site.
  if (label.empty() || r.path == "/_ozm/db" || r.path.starts_with("/_ozm/db/") ||
      (agent::Host::isAgentPath(r.path) && !agents_->notAnAgent(label, cachedOnly))) {
    return std::nullopt;
  }
  bool missed = false;
  // This has to run before processTarget, which looks the app up with no way to report a miss. For
  // a preview label the app's name is the second part of the pair.
  if (cachedOnly) {
    // processTarget reads the app too: from the cache, once it is there.
    auto preview = previewLabel(label);
    App app;
    bool found = false;
    if (!siteApp(preview ? preview->second : label, app, found, &missed)) return std::nullopt;
  }
  if (!processTarget(r).empty()) return std::nullopt;
  SiteAnswer a = siteAnswer(r, label, cachedOnly ? &missed : nullptr);
  // Passes on just a non-empty file with no descriptor behind it (fd below 0) and a status of 200
  // or 206. Errors, redirects, empty files and answers without an app are left to the ordinary
  // path.
  if (missed || a.app.empty() || !a.res.file || a.res.file->fd >= 0 || a.res.file->size == 0 ||
      (a.res.status != 200 && a.res.status != 206)) {
    return std::nullopt;
  }
  // Logged only after the last point where the request could be declined, so a declined one leaves
  // no entry from here.
  logRequest(a.app, r, a.res.status, a.preview);
  return std::move(a.res);
}

// beforeBody, api and apiRoutes share this table, so they agree on which routes need an app's
// token. The array is static, which keeps the returned span valid after the call. Placeholders
// fill args from left to right: DELETE /v0.1/apps/shop/data/notes/7 gives "shop", "notes" and "7".
std::span<const Route<Service::ApiHandlerOf>> Service::apiTable() {
  using C = RouteCall;
  static constexpr Route<ApiHandlerOf> kRoutes[] = {
      {"GET",
       "/.well-known/ozm.json",
       {false, [](Service& s, const Request&, C&) { return s.limits(); }}},
      {"POST",
       "/v0.1/deploy",
       {false, [](Service& s, const Request& r, C&) { return s.deploy(r); }}},
      {"POST",
       "/v0.1/agent-link/exchange",
       {false, [](Service& s, const Request& r, C&) { return s.exchangeLink(r); }}},
      {"GET",
       "/claim/{code}",
       {false, [](Service& s, const Request&, C& c) { return s.claimPage(c.args[0]); }}},
      {"POST",
       "/claim/{code}",
       {false, [](Service& s, const Request& r, C& c) { return s.claim(r, c.args[0]); }}},
      {"GET",
       "/qr/{app?}.svg",
       {false, [](Service& s, const Request&, C& c) { return s.qr(c.args[0]); }}},
      {"*",
       "/agent",
       {false,
        [](Service&, const Request&, C&) {
          // Browsers don't send the part after # to the server, so the page can't show it and has
          // to ask the reader to copy the whole address.
          return htmlPage(200, "Agent link",
                          "<h1>Agent link</h1><p>Give the whole address of this page, with "
                          "the part after <code>#</code>, to your agent. It runs <code>ozm "
                          "link 'ADDRESS'</code> and gets its own token for the app. The "
                          "link works once, within 10 minutes.</p>");
        }}},
      {"*",
       "/",
       {false,
        [](Service& s, const Request&, C&) {
          // The base address is escaped because it goes into markup; the port is a number and
          // needs no escaping.
          return htmlPage(200, "ozmd",
                          "<h1>ozmd</h1><p>A local OZM hosting service. Point the "
                          "deploy tool here with <code>OZM_API=" +
                              htmlEscape(s.cfg_.base) +
                              "</code>; apps answer at <code>http://NAME.localhost:" +
                              std::to_string(s.cfg_.port) + "/</code>.</p>");
        }}},
      // The app's own routes: "{app?}" is checked to be an app, and the request to carry
      // its token, before the handler runs.
      {"GET",
       "/v0.1/apps/{app?}",
       {true, [](Service& s, const Request&, C& c) { return s.appDocument(c.app); }}},
      {"DELETE",
       "/v0.1/apps/{app?}",
       {true, [](Service& s, const Request& r, C& c) { return s.remove(r, c.app); }}},
      {"POST",
       "/v0.1/apps/{app?}/files",
       {true, [](Service& s, const Request& r, C& c) { return s.pushFiles(r, c.app); }}},
      {"POST",
       "/v0.1/apps/{app?}/rollback",
       {true, [](Service& s, const Request& r, C& c) { return s.activate(r, c.app, "rollback"); }}},
      {"POST",
       "/v0.1/apps/{app?}/promote",
       {true, [](Service& s, const Request& r, C& c) { return s.activate(r, c.app, "promote"); }}},
      {"POST",
       "/v0.1/apps/{app?}/settings",
       {true, [](Service& s, const Request& r, C& c) { return s.settings(r, c.app); }}},
      {"GET",
       "/v0.1/apps/{app?}/logs",
       {true, [](Service& s, const Request& r, C& c) { return s.logs(r, c.app); }}},
      {"GET",
       "/v0.1/apps/{app?}/versions",
       {true, [](Service& s, const Request&, C& c) { return s.versions(c.app); }}},
      {"GET",
       "/v0.1/apps/{app?}/env",
       {true, [](Service& s, const Request& r, C& c) { return s.env(r, c.app); }}},
      {"POST",
       "/v0.1/apps/{app?}/env",
       {true, [](Service& s, const Request& r, C& c) { return s.env(r, c.app); }}},
      {"GET",
       "/v0.1/apps/{app?}/data/{collection}",
       {true,
        [](Service& s, const Request& r, C& c) {
          // api() has checked the app's name and token by now, but not the collection, so each
          // data handler checks that itself.
          if (!validCollection(c.args[1])) return collectionRefused();
          return s.listRows(r, c.app.name, c.args[1]);
        }}},
      {"POST",
       "/v0.1/apps/{app?}/data/{collection}",
       {true,
        [](Service& s, const Request& r, C& c) {
          if (!validCollection(c.args[1])) return collectionRefused();
          return s.addRow(r, c.app, c.args[1]);
        }}},
      {"DELETE",
       "/v0.1/apps/{app?}/data/{collection}/{row}",
       {true,
        [](Service& s, const Request&, C& c) {
          if (!validCollection(c.args[1])) return collectionRefused();
          return s.deleteRow(c.app.name, c.args[1], c.args[2]);
        }}},
      {"GET",
       "/v0.1/apps/{app?}/data-rules",
       {true, [](Service& s, const Request& r, C& c) { return s.rules(r, c.app); }}},
      {"PUT",
       "/v0.1/apps/{app?}/data-rules",
       {true, [](Service& s, const Request& r, C& c) { return s.rules(r, c.app); }}},
  };
  return kRoutes;
}

RouteList Service::apiRoutes() { return listRoutes(apiTable()); }

// Expects mu_ to be held, as handle does. For an app's route the order of checks fixes the answer:
// a malformed or unknown name gives 404 before the token is looked at, and the handler runs only
// once the token is accepted.
Response Service::api(const Request& req) {
  auto m = findRoute(apiTable(), req.method, req.path);
  if (m.result == Routed::NoPath) return notFound();
  if (m.result == Routed::NoMethod) return notAllowed();
  // The app starts out empty and is loaded for ofApp routes only; other handlers must not rely on
  // it.
  RouteCall call{std::move(m.args), {}};
  if (m.route->handler.ofApp) {
    const std::string& name = call.args[0];
    bool found = false;
    if (!ozcli::ozmValidAppID(name)) return errorAnswer({404, "not_found", "no such app"});
    if (auto e = loadApp(name, call.app, found)) return errorAnswer(*e);
    if (!found) return errorAnswer({404, "not_found", "no app " + name});
    if (auto e = authorize(req, call.app.name)) return errorAnswer(*e);
  }
  return m.route->handler.run(*this, req, call);
}

// The checks run in a fixed order: unknown path 404, bad collection name 400, unreadable rules
// 500, wrong method 405, and last the token.
Response Service::siteData(const Request& req, const App& target, std::string_view path) {
  using Args = std::vector<std::string>;
  // Each route carries a pointer to the member of Rights that governs it, so one test below serves
  // reading, creating and deleting.
  static constexpr Route<SiteDataHandlerOf> kRoutes[] = {
      {"GET",
       "/_ozm/db/{collection?}",
       {&Rights::read, [](Service& s, const Request& r, const App& app,
                          const Args& a) { return s.listRows(r, app.name, a[0]); }}},
      {"POST",
       "/_ozm/db/{collection?}",
       {&Rights::create, [](Service& s, const Request& r, const App& app,
                            const Args& a) { return s.addRow(r, app, a[0]); }}},
      {"DELETE",
       "/_ozm/db/{collection?}/{row?}",
       {&Rights::del, [](Service& s, const Request&, const App& app,
                         const Args& a) { return s.deleteRow(app.name, a[0], a[1]); }}},
  };

  auto m = findRoute(kRoutes, req.method, path);
  if (m.result == Routed::NoPath) return notFound();
  // The collection is checked, and its rules read, before the method.
  const std::string& collection = m.args[0];
  if (!validCollection(collection)) return collectionRefused();
  Rights rights;
  if (!store_.rightsFor(target.name, collection, rights)) {
    return errorAnswer({500, "internal", "storage error"});
  }
  if (m.result == Routed::NoMethod) return notAllowed();
  // Only the exact value "public" opens an action to everyone. If create is "public" and read is
  // not, a POST passes without a token while a GET needs the app's: 401 when none is sent, 403
  // when it is refused.
  if (rights.*(m.route->handler.right) != "public") {
    switch (tokenFor(req, target.name)) {
      case TokenIs::Missing:
        return errorAnswer({401, "unauthorized", "only the app's owner may do this here"});
      case TokenIs::Refused:
        return errorAnswer({403, "forbidden", "only the app's owner may do this here"});
      case TokenIs::Accepted:
        break;
    }
  }
  return m.route->handler.run(*this, req, target, m.args);
}

}  // namespace ozmd
