#pragma once
// Requests for a running app go to its process: the head with forwarding headers, the
// body streamed as it arrives, and the answer streamed back as the app writes it. No
// lock of the service is held while a request is under way.

#include <httplib.h>

#include <memory>
#include <string_view>

#include "runner.h"
#include "service.h"

namespace ozmd {

class Proxy {
 public:
  Proxy(Service& service, Runner& runner);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Answers the request when it is for an app's process, and then returns true; body
  // reads a request body not read yet (nullptr when httplib read it into req.body).
  bool handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* body);

 private:
  Service& service_;
  Runner& runner_;
  // Connections to the apps kept open between requests.
  std::shared_ptr<class KeptConnections> kept_;
};

// Put by the server before a multipart type, so that httplib passes the body on as it
// came, and before the Range header's name, so that httplib leaves ranges alone; the
// proxy takes it off again.
inline constexpr std::string_view kHiddenMultipart = "x-ozmd-hidden-";

// Headers that concern one connection only, which a proxy does not
// pass on.
bool hopByHop(std::string_view name);

}  // namespace ozmd
