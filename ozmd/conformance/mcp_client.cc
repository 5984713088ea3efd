// ozmd's MCP client on its own, for the MCP conformance suite's client scenarios
// (scripts/mcp-conformance.sh): connects to the address it is given, lists the tools and
// calls each once, with arguments made up from its schema. Exit 1 when any step failed.
//
// When the server asks for a sign-in, it runs the OAuth flow with ozmd's own pieces and
// plays the browser: the authorization address is fetched without following its redirect,
// and the code and state in the redirect go to the same checks ozmd's callback makes.
// MCP_CONFORMANCE_CONTEXT may hold a pre-registered client_id and client_secret;
// OZM_OAUTH_CLIENT_DOCUMENT, the https address of a client ID metadata document.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "agent/mcp.h"
#include "agent/oauth.h"
#include "cli/json_read.h"
#include "http/outbound.h"

namespace {

using nlohmann::json;

json sampleArguments(const json& schema) {
  json args = json::object();
  const json& props = ozcli::jsonMemberOrNull(schema, "properties");
  if (!props.is_object()) return args;
  for (const auto& [name, prop] : props.items()) {
    std::string type = ozcli::jsonString(prop, "type");
    if (type == "number" || type == "integer") {
      args[name] = 1;
    } else if (type == "boolean") {
      args[name] = true;
    } else if (type == "string") {
      args[name] = "x";
    }
  }
  return args;
}

namespace oauth = ozmd::agent::oauth;

// The address the authorization server sends the browser back to; nothing listens there:
// the redirect is read, not followed.
constexpr const char* kRedirect = "http://localhost:3000/oauth/callback";

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A whole sign-in for the server at url, given its refusal; token: the access token.
std::string signIn(const std::string& url, const std::string& challenge, std::string& token) {
  oauth::ServerInfo info;
  if (std::string e = oauth::discover(url, challenge, info); !e.empty()) return e;
  oauth::Client client;
  json context = ozcli::parseJSON(env("MCP_CONFORMANCE_CONTEXT")).value_or(json::object());
  if (std::string id = ozcli::jsonString(context, "client_id"); !id.empty()) {
    client.id = id;
    client.secret = ozcli::jsonString(context, "client_secret");
    bool post = std::find(info.authMethods.begin(), info.authMethods.end(),
                          "client_secret_basic") == info.authMethods.end() &&
                std::find(info.authMethods.begin(), info.authMethods.end(), "client_secret_post") !=
                    info.authMethods.end();
    client.authMethod = client.secret.empty() ? "none"
                        : post                ? "client_secret_post"
                                              : "client_secret_basic";
  } else if (std::string e =
                 oauth::registerClient(info, kRedirect, env("OZM_OAUTH_CLIENT_DOCUMENT"), client);
             !e.empty()) {
    return e;
  }
  oauth::Pending pending;
  ozmd::OutboundRequest req;
  req.method = "GET";
  if (!pending.start("conformance", "server", info, client, kRedirect, now(), req.url)) {
    return "no randomness for the sign-in";
  }
  ozmd::OutboundAnswer a = ozmd::sendOutbound(req, [](std::string_view) { return true; });
  if (!a.error.empty()) return a.error;
  std::string location = a.header("location");
  if (a.status < 300 || a.status > 399 || location.empty()) {
    return "the authorization address answered HTTP " + ozmd::statusWords(a.status) +
           " instead of sending the browser back";
  }
  auto back = pending.take(oauth::queryValue(location, "state"), now());
  if (!back) return "the redirect came back with another state";
  if (std::string e = oauth::queryValue(location, "error"); !e.empty()) {
    return "the authorization server refused the sign-in (" + e + ")";
  }
  oauth::Tokens tokens;
  if (std::string e = oauth::exchangeCode(back->grant, oauth::queryValue(location, "code"),
                                          back->verifier, back->redirectURI, now(), tokens);
      !e.empty()) {
    return e;
  }
  token = tokens.access;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "use: mcp_conformance_client URL\n");
    return 2;
  }
  std::string url = argv[argc - 1];
  ozmd::agent::McpClient client(url, "");
  client.renew = [&](const std::string& challenge, std::string& token) {
    return signIn(url, challenge, token);
  };
  std::vector<ozmd::agent::ConnectorTool> tools;
  if (std::string e = client.connect(tools); !e.empty()) {
    std::fprintf(stderr, "connect: %s\n", e.c_str());
    return 1;
  }
  int failed = 0;
  for (const auto& t : tools) {
    std::string output;
    bool isError = false;
    std::string e =
        client.call(t.name, sampleArguments(t.schema), output, isError, nullptr, t.schema);
    std::printf("%s: %s\n", t.name.c_str(), e.empty() ? output.c_str() : e.c_str());
    if (!e.empty()) ++failed;
  }
  client.end();
  return failed == 0 ? 0 : 1;
}
