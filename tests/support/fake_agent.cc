#include "fake_agent.h"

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

}  // namespace testing_support
