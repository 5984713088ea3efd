// ThreadSanitizer does not see the guard of the function-local statics inside the
// (uninstrumented) httplib library, so the first two servers that end chunked answers at
// once, or a client made from an address on one thread and another on a second, look like
// a race on them. One chunked answer served to a client made from an address, and joined,
// before any test starts sets them up on one thread; the join orders that before every
// later thread.
#if defined(__SANITIZE_THREAD__)

#include <httplib.h>

#include <string>
#include <thread>

namespace {

const bool kWarmedUp = [] {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      sink.done();
      return true;
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  httplib::Client client("http://127.0.0.1:" + std::to_string(port));
  bool ok = static_cast<bool>(client.Get("/"));
  server.stop();
  thread.join();
  return ok;
}();

}  // namespace

#endif
