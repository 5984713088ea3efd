/*
 * Runs an HTTP or HTTPS server on a background thread and answers requests from a table of
 * handlers that a test fills in. A request is copied into a plain struct, logged, matched to a
 * handler and its answer turned back into the library's response. The table, the log and the stop
 * flag are shared between the test's thread and the server's, so one mutex guards them. Handlers
 * may be added while the server runs, but a request that finds none yet gets 404, so script before
 * calling. An environment guard for in-process tests sits at the end.
 */
#include "fake_peer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <system_error>

#include "cli/text.h"

namespace testing_support {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here whether or not adding it worked.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A P-256 key, made the way OpenSSL 1.1.1 (the portable builds' tests) and 3 both take.
EVP_PKEY* makeKey() {
  EVP_PKEY* out = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  // A failure at any step leaves out null, which the caller tests for; freeing a null context is
  // harmless.
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1) > 0)
    EVP_PKEY_keygen(ctx, &out);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A self-signed certificate valid for a day, for 127.0.0.1 and localhost.
void makeCertificate(KeyPtr& key, CertPtr& cert) {
  key.reset(makeKey());
  cert.reset(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a test key");
  X509* x = cert.get();
  // Version numbers start at zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  // The mask keeps 31 bits, so the serial number is never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(x),
                   static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Starting an hour in the past tolerates a small clock difference.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Copied only after the CN is in place, so that issuer and subject are equal.
  X509_set_issuer_name(x, name);
  // The "hash" identifier is computed from the public key, which must therefore be set already.
  // Signing comes last because the signature covers all that was set before it.
  bool ok = addExtension(x, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
            addExtension(x, NID_basic_constraints, "critical,CA:TRUE") &&
            addExtension(x, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
            addExtension(x, NID_subject_key_identifier, "hash") &&
            X509_sign(x, key.get(), EVP_sha256()) > 0;
  if (!ok) throw std::runtime_error("cannot make a test certificate");
}

void writePem(X509* cert, const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  bool ok = PEM_write_X509(f, cert) == 1;
  // The close is evaluated first so that the file is closed even after a failed write; buffered
  // data may also fail only at this point.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

PeerRequest toPeerRequest(const httplib::Request& r) {
  PeerRequest p;
  p.method = r.method;
  p.path = r.path;
  p.target = r.target;
  // Cuts at the first '?' only: "/a?x=1?y" gives "x=1?y".
  if (size_t q = r.target.find('?'); q != std::string::npos) p.query = r.target.substr(q + 1);
  for (const auto& [k, v] : r.headers) {
    // httplib adds these itself; they were not sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    p.headers.emplace(k, v);
  }
  p.body = r.body;
  p.remotePort = r.remote_port;
  return p;
}

}  // namespace

// Scans instead of using find(), since the multimap compares names with regard to case. An empty
// value and a missing header look alike here; hasHeader() tells them apart.
std::string PeerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ozcli::equalFold(k, name)) return v;
  return "";
}

bool PeerRequest::hasHeader(std::string_view name) const {
  for (const auto& entry : headers)
    if (ozcli::equalFold(entry.first, name)) return true;
  return false;
}

FakePeer::FakePeer(Scheme scheme) {
  // A client that hangs up mid-answer must not end the test process: OpenSSL writes
  // to the socket without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  if (scheme == Scheme::Https) {
    KeyPtr key;
    CertPtr cert;
    makeCertificate(key, cert);
    certDir_ = std::make_unique<TempDir>();
    caFile_ = *certDir_ / "ca.pem";
    writePem(cert.get(), caFile_);
    // The server takes its own references to both.
    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  if (!server_->is_valid()) throw std::runtime_error("cannot start the fake peer");

  // Keep connections open as long as a client wants: tests look at their reuse.
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(30);
  // Answers go out in several writes; without this each waits for a delayed ACK.
  server_->set_tcp_nodelay(true);
  // 512 << 20 is 536,870,912 bytes, or 512 MiB.
  server_->set_payload_max_length(512u << 20);
  // Runs on the server's worker threads, possibly several at once.
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    PeerRequest pr = toPeerRequest(req);
    PeerAnswer answer;
    handle(pr, answer);
    if (answer.delay.count() > 0 && !waitUnlessStopping(answer.delay)) {
      res.status = 503;
      return;
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    // A stream takes precedence over body. It is moved into the provider because answer is gone by
    // the time the library asks for pieces. Text put in piece on the call that returns false is
    // not sent.
    if (answer.stream) {
      res.set_chunked_content_provider(
          answer.contentType, [stream = std::move(answer.stream)](size_t, httplib::DataSink& sink) {
            std::string piece;
            if (!stream(piece)) {
              sink.done();
              return true;
            }
            return sink.write(piece.data(), piece.size());
          });
    } else if (!answer.body.empty()) {
      res.set_content(answer.body, answer.contentType.c_str());
    }
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Patch(".*", serve);
  server_->Delete(".*", serve);
  server_->Options(".*", serve);

  // Binding here, before the thread starts, makes the port known to url() and turns a failure into
  // an exception on the caller's thread.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the fake peer");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the server runs, so do not hand it out before.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the lock so that a handler about to wait cannot miss the wake-up. Delayed
// answers are released first, then listening ends and open connections are cut; the join comes
// last, as it would otherwise wait for them. Only then may the members that the thread uses be
// destroyed.
FakePeer::~FakePeer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  server_->stop();
  dropConnections();
  thread_.join();
}

void FakePeer::on(std::string method, std::string path, PeerHandler handler) {
  std::lock_guard lock(mu_);
  scripts_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakePeer::answer(std::string method, std::string path, int status, std::string body) {
  // The captured values are copied into each answer, not moved, so the script can serve any number
  // of requests.
  on(std::move(method), std::move(path), [status, body](const PeerRequest&, PeerAnswer& a) {
    a.status = status;
    a.body = body;
  });
}

std::string FakePeer::url(std::string_view host) const {
  return scheme_ + "://" + std::string(host) + ":" + std::to_string(port_);
}

std::vector<PeerRequest> FakePeer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<PeerRequest> FakePeer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<PeerRequest> out;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// The request is logged before a script is sought, so unscripted ones are recorded too, and HEAD
// stays HEAD in the log. The handler is copied out and called without the lock, so it may itself
// call on() or requests(), and a slow one does not block other requests.
void FakePeer::handle(const PeerRequest& req, PeerAnswer& answer) {
  PeerHandler handler;
  {
    std::lock_guard lock(mu_);
    log_.push_back(req);
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    if (auto it = scripts_.find({method, req.path}); it != scripts_.end()) {
      handler = it->second;
    } else {
      size_t best = 0;
      for (const auto& [key, h] : scripts_) {
        const auto& [m, p] = key;
        if (m != method || !p.ends_with('*')) continue;
        std::string_view prefix(p.data(), p.size() - 1);
        if (req.path.starts_with(prefix) && (!handler || prefix.size() >= best)) {
          handler = h;
          best = prefix.size();
        }
      }
    }
  }
  if (handler) {
    handler(req, answer);
    return;
  }
  answer.status = 404;
  answer.body = nlohmann::json{{"error", "no script for " + req.method + " " + req.path}}.dump();
}

// True when the full delay passed, false when the peer is stopping. The flag is checked before
// sleeping as well, so a stop already under way returns at once, and the lock is released during
// the wait.
bool FakePeer::waitUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

// httplib's stop() closes the listening socket but waits for idle keep-alive
// connections to time out; shutting down the accepted sockets ends them now. They are
// the sockets of this process whose own end is our port.
void FakePeer::dropConnections() const {
  // With an error code, a folder that cannot be opened gives an empty loop instead of an exception
  // in the destructor.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    // Fails for descriptors that are not sockets, which are skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.ss_family != AF_INET) continue;
    // A client socket in this same process has our port as its remote end, not its local one, so
    // it is left alone.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != port_) continue;
    // The earlier call overwrote len with the size of the address it returned. The lookup of the
    // remote end fails for a listening socket, which is thereby passed over.
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Shuts down without closing: the descriptor still belongs to the server's code, whose blocked
    // read now returns.
    shutdown(fd, SHUT_RDWR);
  }
}

// The old value is copied before the change, since the pointer from getenv may not survive it. An
// unset variable leaves old_ empty, while one set to "" is kept as "", so each is restored as it
// was.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace testing_support
