#pragma once
// A scripted HTTP or HTTPS peer on 127.0.0.1 (a port of its own) that stands in for the
// services in tests. Answers are scripted per method and path; every request is
// recorded; the destructor stops the peer and drops its connections.
//
//   FakePeer peer;
//   peer.on("GET", "/v0.1/apps/*", [](const PeerRequest& r, PeerAnswer& a) {
//     a.body = R"({"id":"x"})";
//   });
//   call("GET", peer.url() + "/v0.1/apps/x", ...);
//   EXPECT_EQ(peer.requests().at(0).header("Authorization"), "Bearer ...");
//
// Unscripted requests are answered 404 {"error":"no script for METHOD PATH"}.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"

namespace httplib {
class Server;
}

namespace testing_support {

struct PeerRequest {
  std::string method;
  std::string path;                                 // decoded, without the query
  std::string target;                               // as sent: escaped, with the query
  std::string query;                                // raw, without '?'
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  int remotePort = 0;  // the client's side: equal ports mean one connection

  // The first value of a header (name matched without regard to case), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct PeerAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before answering; cut short when the peer stops.
  std::chrono::milliseconds delay{0};
  // When set, the body is sent in chunks: called for each piece until it returns false.
  // Use a content type that is not compressed (application/octet-stream) for big ones.
  std::function<bool(std::string& piece)> stream;
};

using PeerHandler = std::function<void(const PeerRequest&, PeerAnswer&)>;

class FakePeer {
 public:
  enum class Scheme { Http, Https };

  // Listening once constructed. Https makes a throwaway self-signed certificate for
  // 127.0.0.1 and localhost; trust it through caFile().
  explicit FakePeer(Scheme scheme = Scheme::Http);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Scripts the answer for METHOD PATH (replacing an earlier script for them). A path
  // ending in '*' matches every path that starts with what comes before it; exact
  // paths win over such prefixes. HEAD requests use the GET script.
  void on(std::string method, std::string path, PeerHandler handler);
  // A fixed answer.
  void answer(std::string method, std::string path, int status, std::string body = "");

  // "http://127.0.0.1:PORT" (no final slash); another host name such as "localhost"
  // reaches the same peer under a different origin.
  std::string url(std::string_view host = "127.0.0.1") const;
  int port() const { return port_; }
  // The certificate to trust (PEM), empty for plain HTTP.
  std::filesystem::path caFile() const { return caFile_; }

  // Everything received so far, in order of arrival.
  std::vector<PeerRequest> requests() const;
  std::vector<PeerRequest> requests(std::string_view method, std::string_view path) const;

 private:
  void handle(const PeerRequest& req, PeerAnswer& answer);
  bool waitUnlessStopping(std::chrono::milliseconds d);
  void dropConnections() const;

  std::unique_ptr<TempDir> certDir_;
  std::filesystem::path caFile_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string scheme_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, PeerHandler> scripts_;
  std::vector<PeerRequest> log_;
};

// Sets an environment variable for the life of the object (nullopt: unsets it) and
// restores the old value afterwards. For in-process tests only.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support
