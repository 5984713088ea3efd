#pragma once
// Connections that a client and an app switched to another protocol (a WebSocket): bytes
// relayed both ways as they come, each connection on a thread of its own, until either
// side closes.

#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace ozmd {

class Tunnels {
 public:
  Tunnels();
  ~Tunnels();  // ends every tunnel still open
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;

  // Relays between the two sockets, which it owns from here on, after sending toClient
  // to the client and toApp to the app; hold is kept until the tunnel ends. False (both
  // closed) once tunnels were ended.
  bool open(int client, int app, std::string toClient, std::string toApp,
            std::shared_ptr<void> hold);
  // Ends every open tunnel and waits for their threads; no tunnel opens after.
  void endAll();

 private:
  struct Tunnel;
  std::mutex mu_;
  std::list<std::unique_ptr<Tunnel>> tunnels_;  // guarded by mu_
  bool ended_ = false;                          // guarded by mu_
};

}  // namespace ozmd
