/*
 * Writes the signed-in agent's registry to zors.json and reads back the chat stored there and the
 * requests that reached the fake peer.
 */
#include "zorbu_cli.h"

#include <nlohmann/json.hpp>

namespace testing_support {

void SignedInTest::setCurrent(const std::string& chat) {
  nlohmann::json doc = {{"default", kAgentName},
                        {"zors", {{kAgentName, {{"url", agent_.url()}, {"password", kPassword}}}}}};
  if (!chat.empty()) doc["current"] = {{agent_.url(), chat}};
  plant("zors.json", doc.dump(2));
}

std::string SignedInTest::current() const {
  // With exceptions off, broken JSON parses to a discarded value, which is no object and so reads
  // as "".
  auto doc = nlohmann::json::parse(readFile(cli_.configDir() / "zors.json"), nullptr, false);
  if (!doc.is_object() || !doc.contains("current")) return "";
  return doc["current"].value(agent_.url(), "");
}

std::vector<PeerRequest> SignedInTest::sentSince(size_t from) const {
  auto all = peer_.requests();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

}  // namespace testing_support
