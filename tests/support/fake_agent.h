#pragma once
// A Zorbu as the agent client sees it, scripted on a FakePeer: every request must carry
// "Authorization: Bearer PASSWORD" and is otherwise answered 401 before any script runs,
// as a real agent refuses a wrong password. Scripts and the request log are the peer's.
//
//   FakePeer peer;
//   FakeAgent agent(peer, "pw");
//   agent.status(R"({"name":"Ada","version":"1.4.2"})");
//   agent.on("POST", "/api/chat", [](const PeerRequest& r, PeerAnswer& a) { ... });

#include <memory>
#include <string>
#include <vector>

#include "fake_peer.h"

namespace testing_support {

// One answer of a scripted series: a body, and a status other than 200 where wanted.
struct Poll {
  std::string body;
  int status = 200;
  Poll(std::string b, int s = 200) : body(std::move(b)), status(s) {}
  Poll(const char* b) : body(b) {}
};

class FakeAgent {
 public:
  FakeAgent(FakePeer& peer, std::string password);

  // A script behind the password check.
  void on(std::string method, std::string path, PeerHandler handler);
  void answer(std::string method, std::string path, int status, std::string body = "");
  // Answers METHOD PATH with the series in turn, one per request; the last one repeats.
  void series(std::string method, std::string path, std::vector<Poll> answers);
  // The reply job ID: each GET /api/jobs/ID answers the next state of the series.
  void job(const std::string& id, std::vector<Poll> states) {
    series("GET", "/api/jobs/" + id, std::move(states));
  }
  // GET /api/status answers body.
  void status(std::string body) { answer("GET", "/api/status", 200, std::move(body)); }
  // GET /api/settings answers the settings document body.
  void settings(std::string body) { answer("GET", "/api/settings", 200, std::move(body)); }

  // The password the agent accepts from now on.
  void setPassword(std::string password) { *password_ = std::move(password); }
  const std::string& password() const { return *password_; }

  std::string url(std::string_view host = "127.0.0.1") const { return peer_.url(host); }
  FakePeer& peer() { return peer_; }

 private:
  FakePeer& peer_;
  std::shared_ptr<std::string> password_;  // shared with the scripts
};

}  // namespace testing_support
