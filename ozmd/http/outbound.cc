#include "http/outbound.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/text.h"

namespace ozmd {

namespace {

constexpr size_t kMaxErrorBody = 64 * 1024;
constexpr size_t kMaxEvent = 8 * 1024 * 1024;

// "scheme://authority" and the path (with its query) of url; false when it is neither
// http nor https.
bool splitURL(std::string_view url, std::string& origin, std::string& path) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string s = ozcli::asciiLower(url.substr(0, scheme));
  if (s != "http" && s != "https") return false;
  size_t slash = url.find('/', scheme + 3);
  origin =
      s + std::string(url.substr(
              scheme, slash == std::string_view::npos ? std::string_view::npos : slash - scheme));
  path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  return origin.size() > s.size() + 3;
}

// silence: how long the server had sent nothing when the request failed; answered:
// whether its answer had begun.
std::string failure(httplib::Error e, const std::string& host, const OutboundRequest& req,
                    std::chrono::steady_clock::duration silence, bool answered) {
  switch (e) {
    case httplib::Error::Connection:
      return "cannot connect to " + host;
    case httplib::Error::Read:
      // A failed read is a timeout or a closed connection; only the silence before it
      // tells which (a timeout comes after the whole read timeout).
      if (silence < req.readTimeout - std::chrono::milliseconds(500)) {
        return host + (answered ? " closed the connection in the middle of its answer"
                                : " closed the connection without answering");
      }
      return host + " did not answer within " + std::to_string(req.readTimeout.count()) +
             " seconds";
    case httplib::Error::Write:
      return "the connection to " + host + " broke while sending";
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLServerVerification:
    case httplib::Error::SSLLoadingCerts:
      return "no secure connection to " + host + " (" + httplib::to_string(e) + ")";
    default:
      return "the request to " + host + " failed (" + httplib::to_string(e) + ")";
  }
}

}  // namespace

std::string OutboundAnswer::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::string urlHost(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Whatever credentials a URL carries stay out of messages.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

std::string blankedOut(std::string text, std::string_view secret, std::string_view label) {
  if (secret.size() < 4) return text;
  // First the secret itself, wherever it stands (a longer run may hold it)...
  std::string once;
  for (size_t i = 0; i < text.size();) {
    if (text.size() - i >= secret.size() &&
        ozcli::equalFold(std::string_view(text).substr(i, secret.size()), secret)) {
      once += label;
      i += secret.size();
    } else {
      once += text[i++];
    }
  }
  // ...then whatever is shaped like it.
  auto tokenChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  };
  size_t shortest = std::max<size_t>(16, secret.size() * 3 / 4), longest = secret.size() * 3 / 2;
  std::string out;
  for (size_t i = 0; i < once.size();) {
    size_t end = i;
    while (end < once.size() && tokenChar(once[end])) ++end;
    if (end == i) {
      out += once[i++];
      continue;
    }
    size_t n = end - i;
    out += n >= shortest && n <= longest ? std::string(label) : once.substr(i, n);
    i = end;
  }
  return out;
}

std::string oneLineCut(std::string text, size_t most) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (text.size() > most) text = text.substr(0, most) + "\u2026";
  return text;
}

OutboundAnswer postOutbound(const OutboundRequest& req,
                            const std::function<bool(std::string_view)>& onData) {
  OutboundAnswer out;
  std::string origin, path, host = urlHost(req.url);
  if (!splitURL(req.url, origin, path) || host.empty()) {
    out.error = "not an http or https address: " + host;
    return out;
  }
  try {
    httplib::Client cli(origin);
    if (!cli.is_valid()) {
      out.error = "not a usable address: " + host;
      return out;
    }
    cli.set_connection_timeout(req.connectTimeout);
    cli.set_read_timeout(req.readTimeout);
    cli.set_write_timeout(req.connectTimeout);
    cli.set_keep_alive(false);

    httplib::Request r;
    r.method = "POST";
    r.path = path;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.headers.emplace("Content-Type", req.contentType);
    r.body = req.body;
    bool good = false, ended = false;
    auto heard = std::chrono::steady_clock::now();
    r.response_handler = [&](const httplib::Response& res) {
      heard = std::chrono::steady_clock::now();
      out.status = res.status;
      for (const auto& [k, v] : res.headers) out.headers.emplace(ozcli::asciiLower(k), v);
      good = res.status >= 200 && res.status < 300;
      return true;
    };
    r.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      heard = std::chrono::steady_clock::now();
      if (req.stop && *req.stop) return false;
      if (!good) {
        if (out.body.size() < kMaxErrorBody) out.body.append(data, std::min(n, kMaxErrorBody));
        return true;
      }
      if (!onData(std::string_view(data, n))) {
        ended = true;
        return false;
      }
      return true;
    };

    // A silent server keeps the request in a blocking read: the watcher breaks it off.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    std::thread watcher;
    if (req.stop) {
      watcher = std::thread([&] {
        std::unique_lock lock(mu);
        while (!done) {
          if (*req.stop) {
            cli.stop();
            return;
          }
          cv.wait_for(lock, std::chrono::milliseconds(20));
        }
      });
    }
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool sent = cli.send(r, res, err);
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    if (watcher.joinable()) watcher.join();

    if (req.stop && *req.stop) {
      out.stopped = true;
      return out;
    }
    if (!sent && !(ended && err == httplib::Error::Canceled)) {
      out.error =
          failure(err, host, req, std::chrono::steady_clock::now() - heard, out.status != 0);
      return out;
    }
    if (out.status == 0) out.status = res.status;
  } catch (const std::exception& e) {
    out.error = "the request to " + host + " failed: " + e.what();
  }
  return out;
}

// ---- server-sent events ---------------------------------------------------------------

bool EventStream::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (skipLF_) {
      skipLF_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      skipLF_ = c == '\r';
      if (!line(pending_)) return false;
      pending_.clear();
      continue;
    }
    if (pending_.size() >= kMaxEvent) {
      tooLarge_ = true;
      return false;
    }
    pending_ += c;
  }
  return true;
}

bool EventStream::finish() {
  if (!pending_.empty()) {
    if (!line(pending_)) return false;
    pending_.clear();
  }
  return line("");
}

bool EventStream::line(std::string_view l) {
  if (l.empty()) {
    if (!hasData_) return true;
    hasData_ = false;
    std::string data = std::exchange(data_, {});
    return onEvent_(data);
  }
  if (l.front() == ':') return true;
  size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field != "data") return true;
  if (hasData_) data_ += '\n';
  if (data_.size() + value.size() > kMaxEvent) {
    tooLarge_ = true;
    return false;
  }
  data_ += value;
  hasData_ = true;
  return true;
}

}  // namespace ozmd
