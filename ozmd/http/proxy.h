#pragma once
// Requests for a running app go to its process: the head with forwarding headers, the
// body streamed as it arrives, and the answer streamed back as the app writes it. No
// lock of the service is held while a request is under way.

#include <httplib.h>

#include <functional>
#include <memory>
#include <string_view>

#include "http/message.h"

namespace ozmd {

// A request under way to an app's process: where it listens, and what keeps the process
// serving until the request is done (dropping it ends the request).
struct AppLease {
  int port = 0;
  std::shared_ptr<void> hold;
  // Called once the request became a connection that stays open (a WebSocket): it then
  // keeps the app awake without counting as a request under way.
  std::function<void()> stayOpen;
};

// What the proxy asks of the service, which knows the apps and runs their processes.
class ProxyBackend {
 public:
  // The app whose process answers a request with this head (Host, method, path); ""
  // when ozmd answers it itself.
  virtual std::string processTarget(const Request& head) = 0;
  // Waits until the app has a listening process (starting one when needed) and leases
  // it; false with why and what kind of trouble it is otherwise.
  virtual bool leaseProcess(const std::string& app, AppLease& lease, std::string& why,
                            AppDown& down) = 0;
  // A request that the app's process (or its error page) answered, for the request log.
  virtual void logProxied(const std::string& app, const Request& head, int status) = 0;

 protected:
  ~ProxyBackend() = default;
};

class Proxy {
 public:
  explicit Proxy(ProxyBackend& backend);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Answers the request when it is for an app's process, and then returns true; body
  // reads a request body not read yet (nullptr when httplib read it into req.body).
  bool handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* body);
  // Ends the connections switched to another protocol (WebSockets) that are still open;
  // before the apps are stopped, which would wait for them.
  void endTunnels();

 private:
  ProxyBackend& backend_;
  // Connections to the apps kept open between requests.
  std::shared_ptr<class KeptConnections> kept_;
  std::unique_ptr<class Tunnels> tunnels_;
};

// Put by the server before a multipart type, so that httplib passes the body on as it
// came, and before the Range header's name, so that httplib leaves ranges alone; the
// proxy takes it off again.
inline constexpr std::string_view kHiddenMultipart = "x-ozmd-hidden-";

// Headers that concern one connection only, which a proxy does not
// pass on.
bool hopByHop(std::string_view name);

}  // namespace ozmd
