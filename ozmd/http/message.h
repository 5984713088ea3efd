#pragma once
// What ozmd's HTTP side hands to the parts that answer, and what they hand back: a request
// with the headers they use, an answer with its body in memory, in a file or in bytes kept
// elsewhere, and the shapes of the JSON and HTML answers they share.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/json_write.h"

namespace ozmd {

using ozcli::json;

struct Request {
  std::string method;
  std::string path;  // decoded, without the query
  std::map<std::string, std::string> query;
  std::string host;           // the Host header
  std::string authorization;  // the Authorization header
  // What a browser sends: its cookies, the site it acts for, and the CSRF token of a
  // browser session (X-CSRF-Token); "" when absent.
  std::string cookie, origin, csrfToken;
  // "https" when a proxy in front took the request over TLS (X-Forwarded-Proto).
  std::string forwardedProto;
  std::string peer;  // the client's address, as the connection shows it
  std::string contentType;
  std::string body;
  // As sent, for the answers that send a client elsewhere on the same site.
  std::string rawPath, rawQuery;
  // The headers a site's file answers to; "" when absent.
  std::string range, ifRange, ifNoneMatch, ifModifiedSince, acceptEncoding;
  // A large JSON body read before the request reaches the service (parseBodyAhead), so
  // that its parse does not hold the service's lock; jsonObjectBody takes it from here.
  std::shared_ptr<struct ParsedBody> parsed;
};

// A body that does not live in the answer: left in an open file until it is sent, so that
// a download of any size is never held in memory (size bytes from offset 0; the
// descriptor closes with the last owner), or bytes kept elsewhere (a site's cached file)
// and sent from there without a copy while owner keeps them alive.
struct FileBody {
  FileBody(int f, int64_t n) : fd(f), size(n) {}
  FileBody(std::shared_ptr<const void> o, std::string_view b)
      : fd(-1), size(static_cast<int64_t>(b.size())), owner(std::move(o)), bytes(b) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd;
  int64_t size;
  std::shared_ptr<const void> owner;
  std::string_view bytes;  // when fd is -1
  // Where bytes are also found in a file owner keeps open, for sending them from there
  // without a copy; -1 when they are not.
  int sendFd = -1;
  int64_t sendOffset = 0;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<FileBody> file;  // when set, the body comes from here instead
};

// A refused request: HTTP status, a short code and a message for people.
struct ApiError {
  int status = 400;
  std::string code;
  std::string message;
};
using Fail = std::optional<ApiError>;

// Why an app's process cannot take a request: each has its own page.
enum class AppDown {
  NotAnswering,  // it failed to start or stopped answering (502)
  Busy,          // too many requests are under way to it (503, try again soon)
  CannotRun,     // apps cannot run here at all, as ozmd is set up (503)
};

// What answers the requests that come to ozmd (but for those the proxy takes).
class Answerer {
 public:
  // Called from many threads at once.
  virtual Response handle(const Request& r) = 0;
  // Looks at a request whose large body has not been read yet (r.body is empty): an
  // answer refuses it unread, such as one whose credentials are wrong. Called from many
  // threads at once.
  virtual std::optional<Response> beforeBody(const Request& r) {
    (void)r;
    return std::nullopt;
  }
  // The answer to a GET or HEAD when it is a file kept in memory, which the server then
  // writes itself (Connections' quick path); nothing for any other request, which goes
  // the usual way to handle. cachedOnly: nothing either when answering would read the
  // database (the caller may not wait). Called from many threads at once.
  virtual std::optional<Response> fileAnswer(const Request& r, bool cachedOnly) {
    (void)r;
    (void)cachedOnly;
    return std::nullopt;
  }

 protected:
  ~Answerer() = default;
};

Response jsonAnswer(int status, const json& body);
Response errorAnswer(const ApiError& e);
// "Bearer TOKEN" (scheme in any letter case) to TOKEN; "" for anything else.
std::string bearer(std::string_view header);
std::string htmlEscape(std::string_view s);
// The Content-Type of a file, by its name's extension (text/plain for the unknown).
std::string fileContentType(std::string_view path);
// Whether an If-None-Match list names a file of this digest: "*", or one of its tags
// (weakly compared, as that header is; a "-gz" tag is the gzipped form of the same).
bool tagListMatches(std::string_view list, std::string_view digest);
// Whether answers of this type are worth compressing (and so vary with Accept-Encoding).
bool compressibleType(std::string_view contentType);
// One of the service's own pages, which no other site may frame.
Response htmlPage(int status, std::string_view title, std::string_view bodyHTML);

}  // namespace ozmd
