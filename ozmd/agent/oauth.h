#pragma once
// The client side of an MCP server's OAuth 2.1 sign-in: finding the authorization server
// (the 401's WWW-Authenticate, protected-resource metadata, authorization-server metadata),
// registering a client, the authorization code flow with PKCE S256 and the resource
// indicator, the token exchange and refresh. Every request goes through sendOutbound.
//
// Pieces are plain functions so that ozmd (agent/work.cc: sign-in routes and refresh) and
// the conformance driver share them. Errors are texts that name hosts and statuses, never
// a code, verifier, client secret or token.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/json_read.h"

namespace ozmd::agent::oauth {

using nlohmann::json;

// The parameters of the Bearer challenge in a WWW-Authenticate value (names in lower
// case, quoted values unquoted); empty when there is no Bearer challenge.
std::map<std::string, std::string> bearerChallenge(std::string_view header);

// The MCP server's address as the resource it is: scheme and host in lower case, no
// fragment, no default port, no trailing "/" on an empty path.
std::string canonicalResource(std::string_view url);

// Where protected-resource metadata is looked for when the challenge names none: the
// path-aware address first, then the root one.
std::vector<std::string> resourceMetadataURLs(std::string_view mcpUrl);

// Where an issuer's metadata is looked for, in order: OAuth with the path inserted,
// OpenID Connect with the path inserted, OpenID Connect with the path appended (an issuer
// without a path: OAuth, then OpenID Connect).
std::vector<std::string> authServerMetadataURLs(std::string_view issuer);

// A fresh PKCE verifier (43 base64url characters) and its S256 challenge.
std::string newVerifier();
std::string s256Challenge(std::string_view verifier);

// What discovery found about one MCP server.
struct ServerInfo {
  std::string resource;  // canonical MCP server address, the resource parameter
  std::string issuer, authorizationEndpoint, tokenEndpoint, registrationEndpoint;
  std::vector<std::string> authMethods;  // token_endpoint_auth_methods_supported
  bool clientIdDocuments = false;        // client_id_metadata_document_supported
  std::string scope;                     // what to ask for, "" for none
};

// Asks the MCP server (without a token) and follows its challenge, or the well-known
// addresses, to the authorization server's metadata. challenge: a WWW-Authenticate value
// already at hand ("" to ask). "" or why not.
std::string discover(const std::string& mcpUrl, std::string challenge, ServerInfo& out);

struct Client {
  std::string id, secret;
  std::string authMethod;  // none, client_secret_basic or client_secret_post
};

// A client for the authorization server: the metadata document at documentURL when it
// takes those and the address is https, else one registered dynamically. "" or why not.
std::string registerClient(const ServerInfo& s, const std::string& redirectURI,
                           const std::string& documentURL, Client& out);

std::string authorizationURL(const ServerInfo& s, const Client& c, const std::string& redirectURI,
                             const std::string& state, const std::string& challenge);

struct Tokens {
  std::string access, refresh;
  int64_t expiresAt = 0;  // Unix seconds; 0 when the server did not say
};

// What a signed-in connector keeps (sealed at rest): the tokens and what refreshing them
// takes.
struct Grant {
  Tokens tokens;
  Client client;
  std::string tokenEndpoint, resource;
  json toJSON() const;
  std::string text() const;  // toJSON() as text
  static std::optional<Grant> fromJSON(std::string_view text);
};

// The authorization code for tokens, and a refresh token for new ones (a refresh that
// brings no new refresh token keeps the old one). now: Unix seconds. "" or why not.
std::string exchangeCode(const Grant& g, const std::string& code, const std::string& verifier,
                         const std::string& redirectURI, int64_t now, Tokens& out);
std::string refresh(const Grant& g, int64_t now, Tokens& out);

// Sign-ins under way, by their state: single use, for kLifetime.
class Pending {
 public:
  static constexpr int64_t kLifetime = 600;
  static constexpr size_t kMost = 256;
  struct SignIn {
    std::string agent, connector, verifier, redirectURI;
    Grant grant;  // client, token endpoint and resource; no tokens yet
    int64_t expires = 0;
  };
  // A new state for s (s.expires is set from now); "" when there is no randomness.
  std::string begin(SignIn s, int64_t now);
  // A sign-in of agent's connector with client at the server s: a fresh verifier, its
  // state, and the address the browser goes to (url). False when there is no randomness.
  bool start(const std::string& agent, const std::string& connector, const ServerInfo& s,
             const Client& client, const std::string& redirectURI, int64_t now, std::string& url);
  // The sign-in of state when it is there and not expired, taken out either way.
  std::optional<SignIn> take(const std::string& state, int64_t now);

 private:
  std::mutex mu_;  // a leaf
  std::map<std::string, SignIn> open_;
};

// The value of name in a URL's query ("" when absent), percent-decoded.
std::string queryValue(std::string_view url, std::string_view name);

}  // namespace ozmd::agent::oauth
