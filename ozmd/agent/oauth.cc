/*
 * Signs in to an MCP server as an OAuth client, as a chain of steps in which each result feeds the
 * next. discover fills a ServerInfo, registerClient turns that into a Client, and Pending::start
 * stores both parts needed later in a Grant, with a fresh verifier, under a random state and
 * builds the browser's address. When the browser comes back, take gives that entry out once,
 * exchangeCode trades its code and verifier for tokens, and refresh later renews them from the
 * Grant. Functions that can fail mostly return an empty string for success and a message
 * otherwise. The lasting state is Pending's map, guarded by its mutex.
 */
#include "agent/oauth.h"

#include <algorithm>
#include <cctype>

#include "cli/encoding.h"
#include "cli/text.h"
#include "cli/urls.h"
#include "http/outbound.h"
#include "storage/secrets.h"

namespace ozmd::agent::oauth {

namespace {

// The limit on an answer held in memory: 262144 bytes. It is checked before a piece is appended,
// so the buffer never passes it, and a body of exactly this size is still accepted.
constexpr size_t kMaxDocument = 256 * 1024;

// Base64 with the URL alphabet and no padding, which is the form PKCE wants for a challenge. A
// 32-byte digest encodes to 44 characters ending in one "=", which leaves 43.
std::string base64url(std::string_view bytes) {
  std::string s = ozcli::base64Encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// "scheme://authority" (lower case, default port dropped) and the path without query and
// fragment; false for anything but http and https.
bool splitAddress(std::string_view url, std::string& origin, std::string& path) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string s = ozcli::asciiLower(url.substr(0, scheme));
  if (s != "http" && s != "https") return false;
  std::string_view rest = url.substr(scheme + 3);
  // The fragment goes first, so that a "/" or "?" inside it is not taken for the end of the
  // authority. Without a "#", find gives npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find('#'));
  size_t slash = rest.find_first_of("/?");
  std::string authority = ozcli::asciiLower(rest.substr(0, slash));
  if (authority.empty()) return false;
  if ((s == "http" && authority.ends_with(":80")) ||
      (s == "https" && authority.ends_with(":443"))) {
    authority.erase(authority.rfind(':'));
  }
  origin = s + "://" + authority;
  path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  path = path.substr(0, path.find('?'));
  return true;
}

std::string hostOf(std::string_view url) { return urlHost(url); }

// A JSON object fetched with GET: "" or why not; status 0 when nothing answered.
std::string getJSON(const std::string& url, json& out, int& status) {
  OutboundRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.emplace_back("Accept", "application/json");
  req.connectTimeout = std::chrono::seconds(10);
  req.readTimeout = std::chrono::seconds(15);
  std::string body;
  bool tooLarge = false;
  OutboundAnswer a = sendOutbound(req, [&](std::string_view bytes) {
    // The assignment sets the flag and its negation returns false, which asks sendOutbound to
    // stop. The flag is what later tells a body that was cut off here from one that ended by
    // itself.
    if (body.size() + bytes.size() > kMaxDocument) return !(tooLarge = true);
    body.append(bytes);
    return true;
  });
  status = a.status;
  if (!a.error.empty()) return a.error;
  // The status is judged before the size and the JSON, so a refusal with a long or non-JSON error
  // page is reported by its status.
  if (a.status < 200 || a.status > 299)
    return hostOf(url) + " answered HTTP " + statusWords(a.status);
  if (tooLarge) return hostOf(url) + " sent a document over 256 KiB";
  auto v = ozcli::parseJSON(body);
  if (!v || !v->is_object()) return hostOf(url) + " sent no JSON object";
  // out is written only on success. A caller trying several addresses with the same object, as
  // discover does, never sees half of a failed answer.
  out = std::move(*v);
  return "";
}

// A form POST to the token or registration endpoint; the answer's JSON object.
std::string postForJSON(const std::string& url, const std::string& body,
                        const std::string& contentType, const std::string& authorization,
                        const std::string& what, json& out) {
  OutboundRequest req;
  req.url = url;
  req.body = body;
  req.contentType = contentType;
  req.headers.emplace_back("Accept", "application/json");
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  req.connectTimeout = std::chrono::seconds(10);
  req.readTimeout = std::chrono::seconds(30);
  std::string raw;
  bool tooLarge = false;
  OutboundAnswer a = sendOutbound(req, [&](std::string_view bytes) {
    if (raw.size() + bytes.size() > kMaxDocument) return !(tooLarge = true);
    raw.append(bytes);
    return true;
  });
  if (!a.error.empty()) return a.error;
  // What the server says about a refusal may quote what it was sent: the status says it.
  if (a.status < 200 || a.status > 299) {
    return hostOf(url) + " refused " + what + " (HTTP " + statusWords(a.status) + ")";
  }
  // An oversized answer is not parsed at all: it becomes nullopt and gets the same message as one
  // that is no JSON object.
  auto v = tooLarge ? std::nullopt : ozcli::parseJSON(raw);
  if (!v || !v->is_object()) return hostOf(url) + " answered " + what + " with no JSON object";
  out = std::move(*v);
  return "";
}

// Tolerant on purpose of what a server sends: anything but an array gives an empty list, and
// elements that are no strings are skipped. Callers therefore treat an absent list and an empty
// one alike.
std::vector<std::string> strings(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const json& s : v) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether the resource a server's metadata names covers the MCP address: the same origin,
// and its path the address's path or a parent of it.
bool covers(std::string_view resource, std::string_view mcpUrl) {
  std::string ro, rp, mo, mp;
  if (!splitAddress(resource, ro, rp) || !splitAddress(mcpUrl, mo, mp) || ro != mo) return false;
  while (rp.ends_with('/')) rp.pop_back();
  while (mp.ends_with('/')) mp.pop_back();
  return mp == rp || mp.starts_with(rp + "/");
}

// Percent-encoded but for the unreserved characters: a "+" for a space is read as a plus
// by some servers' query parsers.
std::string uriEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be an invalid argument to isalnum, and its
  // shift would index before the start of kHex. A space becomes "%20", and the two UTF-8 bytes C3
  // A9 become "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Works as a pair with addClient, so that the credentials travel in one place: the header for
// client_secret_basic, the form for the other methods. An empty result makes postForJSON leave the
// header out. Id and secret are encoded separately before the ":" joins them, as OAuth asks for
// Basic credentials.
std::string clientAuthorization(const Client& c) {
  if (c.authMethod != "client_secret_basic") return "";
  return "Basic " +
         ozcli::base64Encode(ozcli::queryEscape(c.id) + ":" + ozcli::queryEscape(c.secret));
}

// For "none", or a method not known here, just the client_id is sent, which is how a public client
// names itself.
void addClient(const Client& c, std::vector<std::pair<std::string, std::string>>& form) {
  if (c.authMethod == "client_secret_basic") return;
  form.emplace_back("client_id", c.id);
  if (c.authMethod == "client_secret_post") form.emplace_back("client_secret", c.secret);
}

// Fills out field by field, so after an error it may be partly written and should not be used.
// out.refresh is left as it was when the answer brings no refresh token; refresh relies on that to
// keep the old one.
std::string readTokens(const json& v, const std::string& host, int64_t now, Tokens& out) {
  out.access = ozcli::jsonString(v, "access_token");
  if (out.access.empty()) return host + " sent no access token";
  // A missing token_type is let through; a named type must be Bearer in any letter case.
  std::string type = ozcli::jsonString(v, "token_type");
  if (!type.empty() && !ozcli::equalFold(type, "bearer")) {
    return host + " sent a token of type " + oneLineCut(type, 20) + ", not Bearer";
  }
  if (std::string r = ozcli::jsonString(v, "refresh_token"); !r.empty()) out.refresh = r;
  auto in = ozcli::exactInt64(ozcli::jsonMemberOrNull(v, "expires_in"));
  // The lifetime becomes a point in time: 3600 received at 1000 gives 4600. A missing,
  // non-integer, zero or negative lifetime gives 0, which stands for an unknown expiry and not for
  // an expired token.
  out.expiresAt = in && *in > 0 ? now + *in : 0;
  return "";
}

// The value of one hex digit, or -1 for any other character, which queryValue uses to tell an
// escape from a plain "%".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

// Walks the header with one index, i, that the two lambdas below share and advance. Commas count
// as blanks, since they separate parameters as well as challenges. For `Basic realm="a", Bearer
// scope="b c"` the result is scope = "b c" alone.
std::map<std::string, std::string> bearerChallenge(std::string_view h) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto blanks = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || h[i] == ',')) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < h.size() && h[i] != ' ' && h[i] != '\t' && h[i] != ',' && h[i] != '=') ++i;
    return std::string(h.substr(start, i - start));
  };
  // Parameters are parsed in any scheme but stored only while this is set; otherwise the realm of
  // a Basic challenge ahead of Bearer would pass for Bearer's own.
  bool inBearer = false;
  while (true) {
    blanks();
    if (i >= h.size()) break;
    std::string word = token();
    size_t after = i;
    while (after < h.size() && (h[after] == ' ' || h[after] == '\t')) ++after;
    bool param = after < h.size() && h[after] == '=' &&
                 !(after + 1 < h.size() && h[after + 1] == '=');  // token68 ends in "="
    if (!param) {
      // A scheme name starts the next challenge.
      if (inBearer) break;
      inBearer = ozcli::equalFold(word, "bearer");
      continue;
    }
    i = after + 1;
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
    std::string value;
    if (i < h.size() && h[i] == '"') {
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      // If the closing quote is missing, the value runs to the end, and the ++i after the loop
      // leaves i one past the size, which is why the main loop tests with >=.
      for (++i; i < h.size() && h[i] != '"'; ++i) {
        if (h[i] == '\\' && i + 1 < h.size()) ++i;
        value += h[i];
      }
      ++i;
    } else {
      size_t start = i;
      while (i < h.size() && h[i] != ',' && h[i] != ' ' && h[i] != '\t') ++i;
      value = std::string(h.substr(start, i - start));
    }
    // emplace keeps the first value when a parameter is repeated.
    if (inBearer) out.emplace(ozcli::asciiLower(word), value);
  }
  if (inBearer && out.empty()) out.emplace("", "");  // a bare "Bearer" is a challenge too
  return out;
}

std::string canonicalResource(std::string_view url) {
  std::string origin, path;
  if (!splitAddress(url, origin, path)) return std::string(url);
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  std::string query = q == std::string_view::npos ? "" : std::string(rest.substr(q));
  if (path == "/") path.clear();
  return origin + path + query;
}

std::vector<std::string> resourceMetadataURLs(std::string_view mcpUrl) {
  std::string origin, path;
  if (!splitAddress(mcpUrl, origin, path)) return {};
  while (path.ends_with('/')) path.pop_back();
  std::string root = origin + "/.well-known/oauth-protected-resource";
  if (path.empty()) return {root};
  return {root + path, root};
}

std::vector<std::string> authServerMetadataURLs(std::string_view issuer) {
  std::string origin, path;
  if (!splitAddress(issuer, origin, path)) return {};
  while (path.ends_with('/')) path.pop_back();
  if (path.empty()) {
    return {origin + "/.well-known/oauth-authorization-server",
            origin + "/.well-known/openid-configuration"};
  }
  return {origin + "/.well-known/oauth-authorization-server" + path,
          origin + "/.well-known/openid-configuration" + path,
          origin + path + "/.well-known/openid-configuration"};
}

// Empty when no token could be made; Pending::start checks for that before it derives a challenge.
std::string newVerifier() { return newToken("").value_or(""); }

std::string s256Challenge(std::string_view verifier) { return base64url(ozcli::sha256(verifier)); }

// Runs in two stages: resource metadata gives the resource, issuer and scope, then the issuer's
// metadata gives the endpoints and what the server supports. out is reset first and filled along
// the way, so after an error it holds partial results.
std::string discover(const std::string& mcpUrl, std::string challenge, ServerInfo& out) {
  out = ServerInfo{};
  std::string host = hostOf(mcpUrl);
  if (challenge.empty()) {
    // The server's own refusal names its metadata and the scope it wants.
    OutboundRequest probe;
    probe.url = mcpUrl;
    probe.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                 R"("protocolVersion":"2025-11-25","capabilities":{},)"
                 R"("clientInfo":{"name":"ozmd","version":"0.1.0"}}})";
    probe.headers.emplace_back("Accept", "application/json, text/event-stream");
    probe.connectTimeout = std::chrono::seconds(10);
    probe.readTimeout = std::chrono::seconds(15);
    // Only the status and headers matter here, so the body is declined at its first piece; the
    // answer may be an event stream that stays open.
    OutboundAnswer a = sendOutbound(probe, [](std::string_view) { return false; });
    if (!a.error.empty()) return a.error;
    if (a.status >= 200 && a.status <= 299) {
      return host + " answered without asking for a sign-in: add it without --oauth";
    }
    // Any other refusal leaves the challenge empty. bearerChallenge then returns no parameters,
    // and the search goes on at the well-known addresses.
    if (a.status == 401) challenge = a.header("www-authenticate");
  }
  auto params = bearerChallenge(challenge);
  out.scope = params.contains("scope") ? params["scope"] : "";

  std::vector<std::string> prmURLs;
  if (std::string named = params.contains("resource_metadata") ? params["resource_metadata"] : "";
      !named.empty()) {
    prmURLs.push_back(named);
  } else {
    prmURLs = resourceMetadataURLs(mcpUrl);
  }
  json prm;
  bool found = false;
  for (const auto& u : prmURLs) {
    int status = 0;
    std::string e = getJSON(u, prm, status);
    found = e.empty();
    if (found) break;
    // Metadata the server itself names must be there: no guessing past it.
    if (params.contains("resource_metadata") && !params["resource_metadata"].empty()) {
      return "cannot read the protected-resource metadata " + host + " names: " + e;
    }
  }
  std::string origin, path;
  if (!splitAddress(mcpUrl, origin, path)) return "not an http or https address: " + host;
  // Legacy means that no well-known address gave a JSON object. A failure at an address named by
  // the challenge has already returned above, so it never leads to this fallback.
  bool legacy = !found;
  if (found) {
    std::string resource = ozcli::jsonString(prm, "resource");
    if (resource.empty() || !covers(resource, mcpUrl)) {
      return host + "'s protected-resource metadata is for another resource (" +
             oneLineCut(resource.empty() ? "none" : hostOf(resource), 80) + ")";
    }
    out.resource = canonicalResource(resource);
    auto servers = strings(ozcli::jsonMemberOrNull(prm, "authorization_servers"));
    if (servers.empty())
      return host + "'s protected-resource metadata names no authorization server";
    out.issuer = servers.front();
    // The scope in the challenge wins, as it is what this request needs. Otherwise all supported
    // scopes are asked for, joined with spaces: ["a", "b"] becomes "a b".
    if (out.scope.empty()) {
      for (const auto& s : strings(ozcli::jsonMemberOrNull(prm, "scopes_supported"))) {
        out.scope += (out.scope.empty() ? "" : " ") + s;
      }
    }
  } else {
    // Servers of the 2025-03-26 revision publish no resource metadata: the authorization
    // server is at the MCP server's origin.
    out.resource = canonicalResource(mcpUrl);
    out.issuer = origin;
  }

  json as;
  bool haveAS = false;
  for (const auto& u : authServerMetadataURLs(out.issuer)) {
    int status = 0;
    if (getJSON(u, as, status).empty()) {
      haveAS = true;
      break;
    }
  }
  if (!haveAS) {
    if (!legacy) {
      return "no authorization server metadata at " + hostOf(out.issuer) +
             " (tried the OAuth and OpenID Connect addresses)";
    }
    // And, of that revision, without metadata: its endpoints at their default paths.
    out.authorizationEndpoint = origin + "/authorize";
    // On this path authMethods stays empty and clientIdDocuments false, so registerClient goes on
    // to dynamic registration at the address set below.
    out.tokenEndpoint = origin + "/token";
    out.registrationEndpoint = origin + "/register";
    return "";
  }
  out.authorizationEndpoint = ozcli::jsonString(as, "authorization_endpoint");
  out.tokenEndpoint = ozcli::jsonString(as, "token_endpoint");
  out.registrationEndpoint = ozcli::jsonString(as, "registration_endpoint");
  out.authMethods = strings(ozcli::jsonMemberOrNull(as, "token_endpoint_auth_methods_supported"));
  // Comparing the JSON value with true counts a missing member, or the string "true", as no.
  out.clientIdDocuments =
      ozcli::jsonMemberOrNull(as, "client_id_metadata_document_supported") == true;
  std::string ah, th;
  // ah and th are throwaway outputs: the calls just test that both endpoints are http or https
  // addresses with a host, which an empty string fails. A missing registration endpoint is no
  // error yet, since registerClient may not need one.
  if (!splitAddress(out.authorizationEndpoint, ah, th) ||
      !splitAddress(out.tokenEndpoint, ah, th)) {
    return hostOf(out.issuer) + "'s metadata lacks its authorization or token endpoint";
  }
  // Without S256 the code could be used by whoever intercepts it.
  if (!has(strings(ozcli::jsonMemberOrNull(as, "code_challenge_methods_supported")), "S256")) {
    return hostOf(out.issuer) + " does not offer PKCE with S256, which sign-in requires";
  }
  // A refresh token is asked for where the server names the scope for it.
  if (!out.scope.empty() && (" " + out.scope + " ").find(" offline_access ") == std::string::npos &&
      has(strings(ozcli::jsonMemberOrNull(as, "scopes_supported")), "offline_access")) {
    // The spaces put around the scope above make the search match whole names, so
    // "offline_access_x" does not count. An empty scope stays empty, because adding to it would
    // turn a request for the server's default into one for this scope alone.
    out.scope += " offline_access";
  }
  return "";
}

std::string registerClient(const ServerInfo& s, const std::string& redirectURI,
                           const std::string& documentURL, Client& out) {
  out = Client{};
  // The document's address is itself the client id here, so nothing is sent and there is no
  // secret.
  if (s.clientIdDocuments && documentURL.starts_with("https://")) {
    out.id = documentURL;
    out.authMethod = "none";
    return "";
  }
  if (s.registrationEndpoint.empty()) {
    return hostOf(s.issuer) +
           " takes neither dynamic client registration nor, from ozmd (which has no https "
           "address for a client ID metadata document), a metadata document: it cannot be "
           "signed in to from here";
  }
  // Inner braces holding only strings become JSON arrays, even with a single element, so
  // redirect_uris is sent as a list of one.
  json body = {{"client_name", "ozmd"},
               {"redirect_uris", {redirectURI}},
               {"grant_types", {"authorization_code", "refresh_token"}},
               {"response_types", {"code"}}};
  json answer;
  if (std::string e = postForJSON(s.registrationEndpoint,
                                  body.dump(-1, ' ', false, json::error_handler_t::replace),
                                  "application/json", "", "the client registration", answer);
      !e.empty()) {
    return e;
  }
  out.id = ozcli::jsonString(answer, "client_id");
  out.secret = ozcli::jsonString(answer, "client_secret");
  if (out.id.empty()) return hostOf(s.registrationEndpoint) + " registered no client id";
  out.authMethod = ozcli::jsonString(answer, "token_endpoint_auth_method");
  // The method the server returned wins. Without one, no secret means "none"; a secret goes into
  // the form only if the server lists client_secret_post and not client_secret_basic. An empty
  // list therefore ends at client_secret_basic, the default in OAuth's registration and metadata
  // standards.
  if (out.authMethod.empty()) {
    bool postOnly =
        !has(s.authMethods, "client_secret_basic") && has(s.authMethods, "client_secret_post");
    out.authMethod = out.secret.empty() ? "none"
                     : postOnly         ? "client_secret_post"
                                        : "client_secret_basic";
  }
  return "";
}

std::string authorizationURL(const ServerInfo& s, const Client& c, const std::string& redirectURI,
                             const std::string& state, const std::string& challenge) {
  std::vector<std::pair<std::string, std::string>> q = {
      {"response_type", "code"}, {"client_id", c.id},           {"redirect_uri", redirectURI},
      {"state", state},          {"code_challenge", challenge}, {"code_challenge_method", "S256"},
      {"resource", s.resource}};
  // An empty scope is left out altogether, which lets the server apply its default.
  if (!s.scope.empty()) q.emplace_back("scope", s.scope);
  std::string query;
  for (const auto& [k, v] : q) query += (query.empty() ? "" : "&") + k + "=" + uriEscape(v);
  const std::string& base = s.authorizationEndpoint;
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

// The member names are the stored format and must stay in step with fromJSON; renaming one would
// make grants already saved lose that field when read back.
json Grant::toJSON() const {
  return {{"access", tokens.access},         {"refresh", tokens.refresh},
          {"expires_at", tokens.expiresAt},  {"client_id", client.id},
          {"client_secret", client.secret},  {"auth_method", client.authMethod},
          {"token_endpoint", tokenEndpoint}, {"resource", resource}};
}

// Text that is no UTF-8 (a Host header's bytes in a redirect address) is replaced, not
// thrown about.
std::string Grant::text() const {
  return toJSON().dump(-1, ' ', false, json::error_handler_t::replace);
}

// Fails only when the text is no JSON object. Members are not checked, so a caller may get a Grant
// without a token; a missing or non-integer expires_at reads as 0, an unknown expiry.
std::optional<Grant> Grant::fromJSON(std::string_view text) {
  auto v = ozcli::parseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  Grant g;
  g.tokens.access = ozcli::jsonString(*v, "access");
  g.tokens.refresh = ozcli::jsonString(*v, "refresh");
  g.tokens.expiresAt = ozcli::exactInt64(ozcli::jsonMemberOrNull(*v, "expires_at")).value_or(0);
  g.client.id = ozcli::jsonString(*v, "client_id");
  g.client.secret = ozcli::jsonString(*v, "client_secret");
  g.client.authMethod = ozcli::jsonString(*v, "auth_method");
  g.tokenEndpoint = ozcli::jsonString(*v, "token_endpoint");
  g.resource = ozcli::jsonString(*v, "resource");
  return g;
}

// g needs its client, token endpoint and resource; its tokens are not read. redirectURI must be
// the one sent in the authorization request, and verifier the one its challenge was made from, or
// the server refuses the code.
std::string exchangeCode(const Grant& g, const std::string& code, const std::string& verifier,
                         const std::string& redirectURI, int64_t now, Tokens& out) {
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", code},
                                                           {"redirect_uri", redirectURI},
                                                           {"code_verifier", verifier},
                                                           {"resource", g.resource}};
  addClient(g.client, form);
  json answer;
  if (std::string e =
          postForJSON(g.tokenEndpoint, ozcli::formEncode(form), "application/x-www-form-urlencoded",
                      clientAuthorization(g.client), "the authorization code", answer);
      !e.empty()) {
    return e;
  }
  // Cleared after the request succeeds, so a failed request leaves out untouched. Without the
  // reset, a refresh token from before could survive, since readTokens overwrites it only with a
  // new one.
  out = Tokens{};
  return readTokens(answer, hostOf(g.tokenEndpoint), now, out);
}

std::string refresh(const Grant& g, int64_t now, Tokens& out) {
  if (g.tokens.refresh.empty()) return "the sign-in has expired and came without a refresh token";
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                           {"refresh_token", g.tokens.refresh},
                                                           {"resource", g.resource}};
  addClient(g.client, form);
  json answer;
  if (std::string e =
          postForJSON(g.tokenEndpoint, ozcli::formEncode(form), "application/x-www-form-urlencoded",
                      clientAuthorization(g.client), "the refresh token", answer);
      !e.empty()) {
    return e;
  }
  out = Tokens{};
  // Set before readTokens, which replaces it only if the server sent another. out must not be
  // g.tokens itself: the reset on the line above would then wipe the token copied here.
  out.refresh = g.tokens.refresh;
  return readTokens(answer, hostOf(g.tokenEndpoint), now, out);
}

// Each call also clears out expired entries, so no timer is needed. An entry begun at 1000 expires
// at 1600: it can be taken at 1599 and is gone at 1600.
std::string Pending::begin(SignIn s, int64_t now) {
  std::string state = newToken("").value_or("");
  if (state.empty()) return "";
  s.expires = now + kLifetime;
  std::lock_guard lock(mu_);
  for (auto i = open_.begin(); i != open_.end();) {
    i = i->second.expires <= now ? open_.erase(i) : std::next(i);
  }
  // Bounded: sign-ins started and never finished make way for new ones, oldest first.
  if (open_.size() >= kMost) {
    // Every entry gets the same lifetime, so the smallest expiry is the oldest sign-in. Making
    // room before the insertion keeps the map at no more than kMost entries.
    open_.erase(std::min_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    }));
  }
  open_[state] = std::move(s);
  return state;
}

bool Pending::start(const std::string& agent, const std::string& connector, const ServerInfo& s,
                    const Client& client, const std::string& redirectURI, int64_t now,
                    std::string& url) {
  SignIn in;
  in.agent = agent;
  in.connector = connector;
  in.verifier = newVerifier();
  in.redirectURI = redirectURI;
  in.grant.client = client;
  in.grant.tokenEndpoint = s.tokenEndpoint;
  in.grant.resource = s.resource;
  if (in.verifier.empty()) return false;
  // Computed before begin, because in is moved from there. The browser's address carries just this
  // hash; the verifier stays in the entry until the code is exchanged.
  std::string challenge = s256Challenge(in.verifier);
  std::string state = begin(std::move(in), now);
  if (state.empty()) return false;
  url = authorizationURL(s, client, redirectURI, state, challenge);
  return true;
}

// Finding and erasing happen under one lock, so of two calls with the same state only one gets the
// sign-in. Erasing comes before the expiry check, so a late attempt uses the state up as well.
std::optional<Pending::SignIn> Pending::take(const std::string& state, int64_t now) {
  std::lock_guard lock(mu_);
  auto i = open_.find(state);
  if (i == open_.end()) return std::nullopt;
  SignIn s = std::move(i->second);
  open_.erase(i);
  if (s.expires <= now) return std::nullopt;
  return s;
}

// The first parameter with this name wins, and its name is compared as written, without decoding.
// A name without "=" gives "", the same as an absent one.
std::string queryValue(std::string_view url, std::string_view name) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = url.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    std::string_view part = rest.substr(0, rest.find('&'));
    // The last part has no "&" after it, so size + 1 would go past the end, which remove_prefix
    // does not allow; min caps it.
    rest.remove_prefix(std::min(rest.size(), part.size() + 1));
    size_t eq = part.find('=');
    if (part.substr(0, eq) != name) continue;
    std::string_view raw = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 &&
                 hexValue(raw[i + 2]) >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A; i then skips the two digits. A "%" without
        // two hex digits after it is kept as it stands, so "100%" stays "100%".
        value += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return "";
}

}  // namespace ozmd::agent::oauth
