#pragma once
// The agent client run as a process, signed in to one fake agent ("ada", saved in
// zors.json with its password as a canary), for tests of the commands that talk to it.
//
//   class Chats : public SignedInTest {};
//   TEST_F(Chats, X) {
//     setCurrent("c1");
//     agent_.answer("GET", "/api/sessions", 200, R"({"sessions":[]})");
//     RunResult r = zorbu({"chats"});
//     EXPECT_TRUE(sentSince(0).empty());
//   }

#include <string>
#include <vector>

#include "cli.h"
#include "fake_agent.h"

namespace testing_support {

class SignedInTest : public CliTest {
 protected:
  static constexpr const char* kAgentName = "ada";
  static constexpr const char* kPassword = "pw-canary-Hd73kWq2";

  SignedInTest() {
    canary(kPassword);
    setCurrent("");
  }

  // Saves the registry with the agent as the default and chat (unless empty) as its
  // remembered current chat.
  void setCurrent(const std::string& chat);
  // The remembered current chat of the agent as stored, "" when none.
  std::string current() const;

  // The requests the agent received after the first `from`.
  std::vector<PeerRequest> sentSince(size_t from) const;
  size_t sentCount() const { return peer_.requests().size(); }

  FakeAgent agent_{peer_, kPassword};
};

}  // namespace testing_support
