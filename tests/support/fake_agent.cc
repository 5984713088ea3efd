/*
 * Puts a bearer password check in front of the scripts registered on a peer. answer() and series()
 * go through on(), so the check covers them too. The wrapper holds the agent's own password string
 * through a shared pointer, so setPassword() also changes what scripts registered earlier accept.
 */
#include "fake_agent.h"

#include <algorithm>
#include <atomic>

namespace testing_support {

FakeAgent::FakeAgent(FakePeer& peer, std::string password)
    : peer_(peer), password_(std::make_shared<std::string>(std::move(password))) {}

void FakeAgent::on(std::string method, std::string path, PeerHandler handler) {
  peer_.on(std::move(method), std::move(path),
           [pw = password_, handler = std::move(handler)](const PeerRequest& r, PeerAnswer& a) {
             if (r.header("Authorization") != "Bearer " + *pw) {
               a.status = 401;
               a.body = R"({"error":"unauthorized"})";
               return;
             }
             handler(r, a);
           });
}

void FakeAgent::answer(std::string method, std::string path, int status, std::string body) {
  on(std::move(method), std::move(path), [status, body](const PeerRequest&, PeerAnswer& a) {
    a.status = status;
    a.body = body;
  });
}

void FakeAgent::series(std::string method, std::string path, std::vector<Poll> answers) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  on(std::move(method), std::move(path),
     [next, answers = std::move(answers)](const PeerRequest&, PeerAnswer& a) {
       if (answers.empty()) return;
       // Overlapping requests each draw their own index, and the last one repeats: with two
       // answers, requests 1, 2 and 3 use 0, 1 and 1.
       const Poll& p = answers[std::min(next->fetch_add(1), answers.size() - 1)];
       a.status = p.status;
       a.body = p.body;
     });
}

}  // namespace testing_support
