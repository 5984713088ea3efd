#pragma once
// The HTTP server's client connections, from accept to close. Connections owns every
// accepted socket and what was read from it; each connection is in one of three parts at
// a time:
// - the reader (one thread) polls every connection without a whole request: new, kept
//   after an answer, sending its head or a small body, or closing after its last. It ends
//   those past their deadline (idle, head, body, linger), answers 400, 408, 431 or 503
//   itself, answers what the quick path takes from the cache (sending it as the socket
//   takes it), and queues a connection once any other head (and a small body) is in.
// - the queue holds connections with a whole head until a worker takes one; bounded, so
//   that the reader answers 503 when it is full.
// - the workers (ServerTuning::workers threads) each take a connection from the queue,
//   answer its requests while the next follows quickly, and give it back to the reader.
//   A larger body is read by its worker at a minimum rate, by no more than three quarters
//   of the workers at once.
// Each client address holds a bounded number of connections and of bodies on workers.
// add() is called by httplib's accept loop; start() and stop() by HttpServer::run.

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/server.h"

namespace ozmd {

// Requests answered on one kept connection before it is closed.
inline constexpr size_t kKeepAliveMax = 1000;
// Sent as "nosniff" on every answer.
inline constexpr const char* kNoSniff = "X-Content-Type-Options";

// The head of the answer this worker writes goes out with the first part of its body, in
// one send (see ConnStream::holdHead). Only for bodies that follow at once (from memory);
// off a worker's thread it does nothing.
void holdAnswerHead();
// The connection this worker answers on closes after the answer: its request's body was
// left unread. Off a worker's thread it does nothing.
void closeAfterAnswer();
// Whether this worker's request has a body that was not read with its head, and so is
// still with the client.
bool bodyLeftToWorker();
// Whether reading this worker's request body failed because it came too slowly.
bool bodyCameTooSlowly();
// Takes the connection this worker answers on out of HTTP, for the protocol it switches
// to: a descriptor of its own for the socket (-1 off a worker's thread) and the bytes read
// from it but not used. What is written to the stream after is dropped, and the worker
// lets go of the connection once the answer is done.
int takeOverConnection(std::string& unread);

// An answer written without httplib (see Connections::Quick).
struct QuickAnswer {
  std::string head;                // the status line and the headers, blank line included
  std::shared_ptr<FileBody> body;  // bytes kept elsewhere; none for a HEAD
  bool close = false;              // the connection ends with this answer
};

class Connections {
 public:
  // Answers one request from the stream; false when the connection is unusable.
  using Answer = std::function<bool(httplib::Stream&, bool last, bool& closed)>;
  // Answers a request from its head alone (without the blank line that ends it) when it
  // can, as a site's file kept in memory; false leaves it to Answer. Called for requests
  // without a body, from the workers and (cachedOnly: it must not wait) the reader; last:
  // the connection's last request.
  using Quick = std::function<bool(std::string_view head, const std::string& peer, bool last,
                                   bool cachedOnly, QuickAnswer& out)>;

  Connections(const ServerTuning& t, Answer answer, Quick quick = {});
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Starts the reader and the workers; false with error when it cannot.
  bool start(std::string& error);
  // A newly accepted connection; called by the accept loop, never blocks.
  void add(int fd);
  // Closes every connection waiting on the reader or in the queue; requests being
  // answered finish first.
  void stop();

 private:
  struct Parts;  // the reader, the queue and the workers
  std::unique_ptr<Parts> parts_;
};

}  // namespace ozmd
