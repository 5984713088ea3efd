// ozmd's MCP client on its own, for the MCP conformance suite's client scenarios
// (scripts/mcp-conformance.sh): connects to the address it is given, lists the tools and
// calls each once, with arguments made up from its schema. Exit 1 when any step failed.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/mcp.h"
#include "cli/json_read.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "use: mcp_conformance_client URL\n");
    return 2;
  }
  ozmd::agent::McpClient client(argv[argc - 1], "");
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
