// The apps' own addresses: their files, their small database under /_ozm/db, and the
// same database as the owner reaches it through the API.

#include <array>
#include <climits>
#include <cstdio>
#include <ctime>

#include "cli/json_read.h"
#include "cli/json_write.h"
#include "cli/text.h"
#include "cli/timefmt.h"
#include "hosting/accept.h"
#include "http/body.h"
#include "sites/qr.h"
#include "sites/service.h"

namespace ozmd {

namespace {

using ozcli::encodeJSON;
using ozcli::JsonStyle;

// 64 << 10 is 65536 bytes. addRow compares it with the row's re-encoded text, and its error
// message spells the figure out as 64 KiB, so the two must change together.
constexpr size_t kMaxRowBytes = 64 << 10;
// Counts the collections named in one PUT of rules. The error message in rules repeats the number
// by hand.
constexpr size_t kMaxRuleCollections = 100;

// Where a request path may be found in an app: "/" and folders mean their index.html,
// and a last element without an extension may be a folder, whose address then gets its
// "/" (folder set) so that the page's relative links work.
struct Candidate {
  // A path as the version's file list spells it, without a leading "/".
  std::string name;
  // Set when the file was found by adding "/index.html" to an address without a closing slash;
  // serveFile then redirects instead of sending the file.
  bool folder = false;
};
// The order is the order of preference, as serveFile takes the first name that exists. "/" gives
// index.html, "/docs/" gives docs/index.html, "/a.txt" gives a.txt alone, and "/about" gives
// about, then about/index.html with folder set.
std::vector<Candidate> candidates(std::string_view urlPath, bool server) {
  std::string p(urlPath.substr(urlPath.starts_with("/") ? 1 : 0));
  std::vector<Candidate> names;
  if (p.empty() || p.back() == '/') {
    names.push_back({p + "index.html"});
  } else {
    names.push_back({p});
    // The dot is looked for after the last slash only, so "v1.2/guide" still counts as having no
    // extension and may be a folder.
    std::string_view last =
        std::string_view(p).substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    if (last.find('.') == std::string_view::npos) names.push_back({p + "/index.html", true});
  }
  if (!server) return names;
  // A server app's own code is not for the public: only its usual static folders are.
  std::vector<Candidate> inFolders;
  // The folder is the outer loop, so whatever public/ holds wins over static/ and dist/. For
  // "/about" the order starts public/about, public/about/index.html, static/about. The folder flag
  // is carried along so that the redirect works here too.
  for (std::string_view folder : {"public/", "static/", "dist/"}) {
    for (const auto& n : names) inFolders.push_back({std::string(folder) + n.name, n.folder});
  }
  return inFolders;
}

// In the order of tm_wday, where Sunday is 0. Fixed English names are used because HTTP dates must
// not follow the process's locale.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// In the order of tm_mon, where January is 0; parseHttpDate uses the same table in reverse.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Unix seconds as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(int64_t secs) {
  // The result is compared as text with If-Range in sendFile, so its form must stay stable down to
  // the padding zeros. It is 29 characters long for a four-digit year, which out holds with its
  // closing zero.
  time_t t = static_cast<time_t>(secs);
  tm u{};
  gmtime_r(&t, &u);
  char out[40];
  // Passing data() to %s works because the table's views cover whole string literals, which end in
  // a zero byte. The remainders keep the indexes inside the tables.
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<size_t>(u.tm_wday) % 7].data(), u.tm_mday,
                kMonths[static_cast<size_t>(u.tm_mon) % 12].data(), u.tm_year + 1900, u.tm_hour,
                u.tm_min, u.tm_sec);
  return out;
}

// An HTTP date in its one current form back to Unix seconds; the obsolete forms and
// anything else give nullopt, and the header is then ignored.
std::optional<int64_t> parseHttpDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
  // Reads n digits at a fixed position; a sign, a space or any other character gives nullopt. The
  // length check above keeps each position inside the text, and four digits at most cannot
  // overflow an int.
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (char c : s.substr(at, n)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  // Stays -1 when no name matches, which the check below refuses. The match is case-sensitive.
  int month = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = static_cast<int>(i);
  }
  // Positions in the 29 characters: day at 5, month at 8, year at 12, hour at 17, minute at 20,
  // second at 23. The separators between them are checked next. The weekday's name is not compared
  // with the date.
  auto day = num(5, 2), year = num(12, 4), h = num(17, 2), m = num(20, 2), sec = num(23, 2);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 0 || !day || !year || !h || !m || !sec || s[7] != ' ' || s[11] != ' ' ||
      s[16] != ' ' || s[19] != ':' || s[22] != ':' || *h > 23 || *m > 59 || *sec > 60) {
    return std::nullopt;
  }
  tm u{};
  u.tm_year = *year - 1900;
  u.tm_mon = month;
  u.tm_mday = *day;
  u.tm_hour = *h;
  u.tm_min = *m;
  u.tm_sec = *sec;
  // timegm reads the fields as UTC. mktime would apply the machine's time zone and shift the
  // comparison with the version's time in sendFile.
  return static_cast<int64_t>(timegm(&u));
}

// Whether an Accept-Encoding list takes gzip (by name or "*", without q=0).
bool acceptsGzip(std::string_view list) {
  size_t i = 0;
  while (i < list.size()) {
    // One list item per turn, from i to the next comma or the end. In "br, gzip;q=0.5" the second
    // item is " gzip;q=0.5", whose name is gzip once the blanks around it are cut.
    size_t comma = list.find(',', i);
    std::string_view item =
        list.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    size_t semi = item.find(';');
    std::string_view name = ozcli::trimRight(item.substr(0, semi));
    // A name of nothing but blanks makes the search return npos; the min turns that into removing
    // what is there, as remove_prefix may not go past the end.
    name.remove_prefix(std::min(name.size(), name.find_first_not_of(" \t")));
    if (ozcli::equalFold(name, "gzip") || name == "*") {
      bool refused = false;
      if (semi != std::string_view::npos) {
        std::string params;
        for (char c : item.substr(semi + 1)) {
          if (c != ' ' && c != '\t') params += c;
        }
        // The search starts at 4, just after "q=0.", so "q=0.000" is a refusal while "q=0.5" finds
        // the 5 and is accepted. Blanks were dropped first, so "; q=0" reads the same as ";q=0".
        refused = params == "q=0" || (params.starts_with("q=0.") &&
                                      params.find_first_not_of("0", 4) == std::string::npos);
      }
      if (!refused) return true;
    }
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return false;
}

// A Range header as one byte range of a file of this size.
struct ByteRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  // Both ends are included, and they mean something for Part alone.
  int64_t first = 0, last = 0;
};
// For a file of 500 bytes, "bytes=0-99" gives 0 to 99, "bytes=450-" gives 450 to 499, "bytes=-100"
// gives 400 to 499 and "bytes=500-" is unsatisfiable.
ByteRange byteRange(std::string_view header, int64_t size) {
  // Several ranges, other units and broken syntax are all answered with the whole file,
  // which the standard allows; only a single well-formed range is cut.
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {};
  std::string_view ranges = ozcli::trimRight(header.substr(kUnit.size()));
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) return {};
  // True for an empty text as well, since either side of the dash may be left out; both sides
  // empty is refused separately.
  auto digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == d.npos; };
  std::string_view a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  // Eighteen digits fit an int64_t whatever they are, so past this check parseInt64 has a value to
  // give and can be dereferenced below.
  if (!digits(a) || !digits(b) || (a.empty() && b.empty()) || a.size() > 18 || b.size() > 18) {
    return {};
  }
  if (a.empty()) {  // the last b bytes
    // A suffix longer than the file means the whole file as a part: "-900" of 500 bytes gives 0 to
    // 499. A suffix of no bytes, or one of an empty file, has nothing to send.
    int64_t n = *ozcli::parseInt64(b);
    if (n == 0 || size == 0) return {ByteRange::Unsatisfiable};
    return {ByteRange::Part, std::max<int64_t>(0, size - n), size - 1};
  }
  int64_t first = *ozcli::parseInt64(a);
  // An open end becomes the largest number and is cut to the file's last byte below, as is an end
  // beyond the file.
  int64_t last = b.empty() ? INT64_MAX : *ozcli::parseInt64(b);
  if (last < first) return {};
  // Also catches the empty file, where even first = 0 is outside.
  if (first >= size) return {ByteRange::Unsatisfiable};
  return {ByteRange::Part, first, std::min(last, size - 1)};
}

// A stored file as the request asks for it: 304 when the client's copy is current, a
// part of it for a range, gzip when it is text and the client takes that, else whole.
// The bytes are sent from the cache without a copy.
void sendFile(const Request& r, const std::string& path, const std::string& digest, int64_t created,
              std::shared_ptr<const Content> content, Response& res) {
  // The answer is started afresh, so nothing a caller put in res earlier survives. The steps below
  // depend on their order: whether the copy is current decides if a range is looked at, and the
  // range decides if gzip is.
  res = Response{};
  res.contentType = fileContentType(path);
  // The quotes belong to the tag, and If-Range is compared with them in place. The digest names
  // the content, so a file unchanged between two versions keeps its tag, while created, the
  // version's time, moves on.
  std::string tag = "\"" + digest + "\"";
  std::string lastModified = httpDate(created);
  bool compressible = compressibleType(res.contentType);
  auto size = static_cast<int64_t>(content->bytes().size());

  // If-None-Match wins over If-Modified-Since whenever both came.
  bool current = !r.ifNoneMatch.empty() ? tagListMatches(r.ifNoneMatch, digest)
                 : !r.ifModifiedSince.empty()
                     ? parseHttpDate(r.ifModifiedSince).value_or(-1) >= created
                     : false;
  ByteRange range;
  // A range is for the copy the client has; with another If-Range it gets the whole file.
  if (!current && !r.range.empty() &&
      (r.ifRange.empty() || r.ifRange == tag || r.ifRange == lastModified)) {
    range = byteRange(r.range, size);
  }
  std::string_view gz;
  // Ranges count plain bytes, so gzip is considered for whole answers only. When gzipped() gives
  // nothing, gz stays empty and the plain bytes go out.
  if (!current && range.kind == ByteRange::Whole && compressible && acceptsGzip(r.acceptEncoding)) {
    gz = content->gzipped();
  }
  // Inserted before the closing quote: "abc" becomes "abc-gz". The If-Range check above has
  // already used the plain tag, so a client holding the gzip body does not get a plain part to
  // join to it.
  if (!gz.empty()) tag.insert(tag.size() - 1, "-gz");  // another body, another strong tag

  res.headers = {{"ETag", tag}, {"Last-Modified", lastModified}, {"Accept-Ranges", "bytes"}};
  // Sent even when the plain bytes go out, so that a shared cache does not hand one client's
  // encoding to another.
  if (compressible) res.headers.emplace_back("Vary", "Accept-Encoding");
  if (current) {
    res.status = 304;
    return;
  }
  switch (range.kind) {
    case ByteRange::Unsatisfiable:
      // This replaces the whole answer, ETag and the other file headers included, so Content-Range
      // has to be added afterwards. The star form tells the client the real size.
      res = errorAnswer({416, "bad_range", "the range is outside the file"});
      res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return;
    case ByteRange::Part:
      res.status = 206;
      res.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.last) + "/" +
                                                    std::to_string(size));
      // Both ends count, hence the + 1: 0 to 99 is 100 bytes, announced as "bytes 0-99/500".
      // FileBody gets the shared content along with the view into it, which keeps those bytes
      // alive while they are sent.
      res.file = std::make_shared<FileBody>(
          content, content->bytes().substr(static_cast<size_t>(range.first),
                                           static_cast<size_t>(range.last - range.first + 1)));
      // The descriptor is of the whole plain file, so the offset must match the start of the view
      // above.
      res.file->sendFd = content->fd();
      res.file->sendOffset = range.first;
      return;
    case ByteRange::Whole:
      break;
  }
  if (!gz.empty()) res.headers.emplace_back("Content-Encoding", "gzip");
  res.file = std::make_shared<FileBody>(content, gz.empty() ? content->bytes() : gz);
  // The descriptor leads to the plain bytes; setting it for a gzip body would send content that
  // contradicts Content-Encoding.
  if (gz.empty()) res.file->sendFd = content->fd();
}

// The field is called del because delete is a C++ keyword; the JSON uses the full word, as rules
// expects it in a PUT.
json rightsJSON(const Rights& r) {
  return {{"read", r.read}, {"create", r.create}, {"delete", r.del}};
}

// The text may carry a name taken from the request's Host, so it is escaped before it goes into
// the page.
Response notFoundPage(std::string_view what) {
  return htmlPage(404, "Not found", "<h1>Not found</h1><p>" + htmlEscape(what) + "</p>");
}

}  // namespace

// The position of the first "--" is one more than the number of digits, so 2 to 10 allows 1 to 9
// digits, which parseInt64 can hold. "v12--shop" has it at 3 and gives 12 and "shop". The name is
// not checked here; siteAnswer does that.
std::optional<std::pair<int64_t, std::string>> previewLabel(std::string_view label) {
  size_t dash = label.find("--");
  if (label.empty() || label[0] != 'v' || dash == std::string_view::npos || dash < 2 || dash > 10) {
    return std::nullopt;
  }
  for (char c : label.substr(1, dash - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::make_pair(*ozcli::parseInt64(label.substr(1, dash - 1)),
                        std::string(label.substr(dash + 2)));
}

bool Service::siteApp(std::string_view name, App& app, bool& found, bool* missed) {
  if (cache_.app(name, app, found)) return true;
  // The assignment yields true and the negation makes it the false to return, so a miss is marked
  // and reported in one step. siteVersion and siteContent do the same.
  if (missed) return !(*missed = true);
  // Taken before the read and handed over with the result, so that the cache can tell a result
  // read before a change from one read after it. Taking it after the read would let an old row
  // pass as new.
  uint64_t generation = cache_.generation();
  if (!read([&](Store& s, Db&) { return s.loadApp(name, app, found); })) return false;
  // A name that does not exist is handed to the cache too, as a null app.
  cache_.putApp(generation, std::string(name), found ? &app : nullptr);
  return true;
}

bool Service::siteVersion(const std::string& app, int64_t version,
                          std::shared_ptr<const SiteVersion>& out, bool* missed) {
  if ((out = cache_.version(app, version))) return true;
  if (missed) return !(*missed = true);
  uint64_t generation = cache_.generation();
  auto v = std::make_shared<SiteVersion>();
  FileSet files;
  bool ok = read([&](Store& s, Db& db) {
    // read may run this a second time on the writer's connection, so files left by a failed first
    // run must go.
    files.clear();
    // One read transaction: the file list belongs to the version whose time it gives.
    bool done = db.exec("BEGIN") && s.versionCreated(app, version, v->kept, v->created) &&
                (!v->kept || s.versionFiles(app, version, files));
    // Runs after a failed step as well, so that the connection is not left inside a transaction
    // for the next read.
    db.exec("COMMIT");
    return done;
  });
  if (!ok) return false;
  // Filled once the read has succeeded and before v is shared; from then on others hold it as
  // const. A version that is not kept has an empty list here and is cached like the rest.
  for (auto& [path, f] : files) v->files.emplace(path, SiteVersion::File{f.blob, f.size});
  out = v;
  cache_.putVersion(generation, app, version, std::move(v));
  return true;
}

bool Service::siteContent(const std::string& digest, std::shared_ptr<const Content>& out,
                          bool* missed) {
  if ((out = cache_.content(digest))) return true;
  if (missed) return !(*missed = true);
  std::string bytes;
  bool found = false;
  if (!read([&](Store& s, Db&) { return s.blobData(digest, bytes, found); })) return false;
  // Gone with a version dropped since its file list was read: served as empty would be
  // wrong, so it counts as a failure of this one request.
  if (!found) return false;
  // No generation is needed here, as the key is the content's digest and not a name whose meaning
  // can change.
  out = cache_.putContent(digest, std::move(bytes));
  return true;
}

Response Service::site(const Request& r, std::string_view label) {
  SiteAnswer a = siteAnswer(r, label);
  // An empty app means there is no log to write to: an unknown name, a paused app or a storage
  // failure. siteAnswer has released mu_ by now, so logging does not lengthen the time it is held.
  if (!a.app.empty()) logRequest(a.app, r, a.res.status, a.preview);
  // Without the move the answer would be copied, since a member of a local is not moved on return
  // by itself.
  return std::move(a.res);
}

Service::SiteAnswer Service::siteAnswer(const Request& r, std::string_view label, bool* missed) {
  SiteAnswer a;
  std::string name(label);
  if (auto p = previewLabel(label)) {
    a.preview = p->first;
    name = p->second;
  }
  App app;
  bool found = false;
  // A name that cannot be an app's skips the cache and the database and ends as the same 404 as an
  // unknown one.
  if (ozcli::ozmValidAppID(name)) {
    // With missed set, the 500 below is a placeholder: the caller must look at missed before it
    // uses the answer. The same holds for serveFile further down.
    if (!siteApp(name, app, found, missed)) {
      a.res = errorAnswer({500, "internal", "storage error"});
      return a;
    }
  }
  if (!found) {
    a.res = notFoundPage("No app called " + name + " lives here.");
    return a;
  }
  if (paused(app)) {
    a.res = htmlPage(503, "Paused",
                     "<h1>Paused</h1><p>This app was not claimed within 72 hours. Its files are "
                     "kept; claiming it brings it back.</p>");
    return a;
  }

  // The app's database below /_ozm/db, and its files everywhere else.
  if (r.path == "/_ozm/db" || r.path.starts_with("/_ozm/db/")) {
    // siteData uses store_, which mu_ guards. The lock ends with this branch, so file requests do
    // not wait for the writer.
    std::lock_guard lock(mu_);
    a.res = siteData(r, app, r.path);
  } else if (r.method != "GET" && r.method != "HEAD") {
    a.res = errorAnswer({405, "method_not_allowed", "a site only answers GET"});
  } else if (!serveFile(r, app, a.preview, a.res, missed)) {
    a.res = errorAnswer({500, "internal", "storage error"});
    return a;
  }
  a.res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.res.headers.emplace_back("Cache-Control", "no-cache");
  // Set last, so the early returns above leave it empty and go unlogged. A missing page or a
  // refused method does reach this line and is logged with its status.
  a.app = app.name;
  return a;
}

void Service::logRequest(const std::string& app, const Request& r, int status,
                         std::optional<int64_t> preview) {
  // The request log: path and status, never the query or headers.
  std::string line = r.method + " " + r.path + " " + std::to_string(status);
  if (preview) line += " (v" + std::to_string(*preview) + ")";
  // Written out as the JSON encoder would (members in name order), without building a
  // document for every request.
  std::string text = "{\"line\":";
  ozcli::appendJSONString(text, line);
  text += ",\"status\":" + std::to_string(status) + ",\"timestamp\":\"" + ozcli::rfc3339UTC(now()) +
          "\"}";
  bool full = false;
  {
    std::lock_guard lock(logMu_);
    // The newest line is the one dropped; those already waiting are kept. The text was built
    // before taking the lock, so the lock covers no more than this check and the append.
    if (pendingLog_.size() >= kLogPendingMax) return;
    pendingLog_.push_back({app, std::move(text)});
    // Stays true for further lines until the queue is emptied, so the flusher is woken again if it
    // has not caught up.
    full = pendingLog_.size() >= kLogFlushLines;
  }
  // Called after the lock is released, so the woken thread does not at once wait for it.
  if (full) logCv_.notify_one();
}

// True means res holds an answer, a 404 included; false is left for storage failures and for
// misses of the cache.
bool Service::serveFile(const Request& r, const App& app, std::optional<int64_t> preview,
                        Response& res, bool* missed) {
  int64_t version = preview ? *preview : app.live;
  std::shared_ptr<const SiteVersion> v;
  // Version 0 stands for nothing live and is not looked up. v is then null, which is why the next
  // check tests version before it touches v.
  if (version != 0 && !siteVersion(app.name, version, v, missed)) return false;
  if (version == 0 || !v->kept) {
    res = notFoundPage(preview ? "That version is not kept." : "Nothing is live here yet.");
    return true;
  }
  for (const auto& c : candidates(r.path, app.runtime != "static")) {
    auto file = v->files.find(c.name);
    if (file == v->files.end()) continue;
    if (c.folder) {
      res = htmlPage(301, "Moved", "<h1>Moved</h1>");
      // The undecoded path is preferred, so that escapes such as %20 reach the browser as they
      // were sent. The query is kept: "/docs?x=1" goes to "/docs/?x=1".
      std::string to = (r.rawPath.empty() ? r.path : r.rawPath) + "/";
      if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
      res.headers.emplace_back("Location", std::move(to));
      return true;
    }
    std::shared_ptr<const Content> content;
    if (!siteContent(file->second.digest, content, missed)) return false;
    // The type comes from the name that was found, not from the address: "/" is typed as
    // index.html.
    sendFile(r, c.name, file->second.digest, v->created, std::move(content), res);
    return true;
  }
  res = notFoundPage("No such page.");
  return true;
}

Response Service::listRows(const Request& r, const std::string& app,
                           const std::string& collection) {
  // A missing parameter and an empty one look alike to the callers below, which then use their
  // default.
  auto param = [&](const char* key) -> std::string {
    auto it = r.query.find(key);
    return it == r.query.end() ? "" : it->second;
  };
  int64_t limit = 50;
  if (std::string v = param("limit"); !v.empty()) {
    auto n = ozcli::parseInt64(v);
    if (!n || *n < 1 || *n > 500) return errorAnswer({400, "bad_request", "limit takes 1 to 500"});
    limit = *n;
  }
  std::string order = param("order");
  if (order.empty()) order = "asc";
  if (order != "asc" && order != "desc") {
    return errorAnswer({400, "bad_request", "order is asc or desc"});
  }
  bool desc = order == "desc";
  // Without after, the listing starts at the end its order begins from: 0 going up, the largest
  // possible id going down. A client continues by passing the last id it got.
  int64_t after = desc ? INT64_MAX : 0;
  if (std::string v = param("after"); !v.empty()) {
    auto n = ozcli::parseInt64(v);
    if (!n) return errorAnswer({400, "bad_request", "after takes a row id"});
    after = *n;
  }
  std::vector<DataRow> found;
  if (!store_.dataRows(app, collection, after, limit, desc, found)) return internalError(*db_);
  json rows = json::array();
  for (const DataRow& row : found) {
    auto data = ozcli::parseJSON(row.data);
    // Stored text that does not parse is shown as null, so that one bad row does not fail the
    // whole listing.
    rows.push_back(
        {{"id", row.id}, {"created", row.created}, {"data", data ? std::move(*data) : json()}});
  }
  return jsonAnswer(200, {{"collection", collection}, {"rows", rows}});
}

Response Service::addRow(const Request& r, const App& app, const std::string& collection) {
  json data;
  if (auto e = jsonObjectBody(r, data)) return errorAnswer(*e);
  // The limits apply to this compact form, which is also what is stored, so blanks in the client's
  // JSON do not count.
  std::string text = encodeJSON(data, JsonStyle::Compact);
  if (text.size() > kMaxRowBytes) return errorAnswer({400, "too_large", "a row is at most 64 KiB"});
  int64_t used = 0;
  if (!store_.dataBytes(app.name, used)) return internalError(*db_);
  // The new row is counted in before it is written, and a sum equal to the limit still fits. mu_
  // is held from the count to the insert, so two requests cannot both claim the same last bytes.
  if (used + static_cast<int64_t>(text.size()) > cfg_.limits.bytesPerApp) {
    return errorAnswer({400, "too_large", "the app's database is full"});
  }
  int64_t created = now(), id = 0;
  if (!store_.addDataRow(app.name, collection, created, text, id)) return internalError(*db_);
  return jsonAnswer(200,
                    {{"ok", true}, {"id", id}, {"created", created}, {"data", std::move(data)}});
}

Response Service::deleteRow(const std::string& app, const std::string& collection,
                            const std::string& row) {
  // The id arrives as text from the path; a malformed one is a 400, while a well-formed one that
  // matches nothing is a 404.
  auto id = ozcli::parseInt64(row);
  if (!id) return errorAnswer({400, "bad_request", "a row id is a whole number"});
  bool deleted = false;
  if (!store_.deleteDataRow(app, collection, *id, deleted)) return internalError(*db_);
  if (!deleted) {
    return errorAnswer({404, "not_found", "no row " + row + " in " + collection});
  }
  return jsonAnswer(200, {{"ok", true}, {"deleted", *id}});
}

// A PUT replaces the app's whole set of rules, so a collection left out of the body loses its own,
// and an empty object removes them all. Both methods then answer with what the database holds.
Response Service::rules(const Request& r, const App& app) {
  if (r.method == "PUT") {
    json body;
    if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
    if (body.size() > kMaxRuleCollections) {
      return errorAnswer({400, "bad_rules", "at most 100 collections can have rules"});
    }
    // The whole body is checked into this list before the transaction begins, so a mistake in the
    // last collection leaves the stored rules as they were.
    std::vector<std::pair<std::string, Rights>> parsed;
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!validCollection(it.key())) {
        return errorAnswer(
            {400, "bad_collection", "collection names are 1 to 64 letters, digits, _ or -"});
      }
      if (!it.value().is_object()) {
        return errorAnswer({400, "bad_rules", it.key() + " must map read, create and delete"});
      }
      // Starts from the defaults, so a right the body does not mention gets its default and not
      // the value stored before.
      Rights rights;
      for (auto right = it.value().begin(); right != it.value().end(); ++right) {
        // Points into rights, so the assignment below fills the matching field; an unknown name
        // leaves it null and is refused.
        std::string* slot = right.key() == "read"     ? &rights.read
                            : right.key() == "create" ? &rights.create
                            : right.key() == "delete" ? &rights.del
                                                      : nullptr;
        if (!slot) {
          return errorAnswer(
              {400, "bad_rules", "rights are read, create and delete, not " + right.key()});
        }
        if (!right.value().is_string() || (right.value() != "public" && right.value() != "owner")) {
          return errorAnswer({400, "bad_rules", "a right is \"public\" or \"owner\""});
        }
        *slot = right.value().get<std::string>();
      }
      parsed.emplace_back(it.key(), rights);
    }
    Tx tx(*db_);
    if (!tx.ok()) return internalError(*db_);
    // commit is tried only after the replacement succeeded, so a half-written set is not made
    // permanent.
    if (!store_.replaceRules(app.name, parsed) || !tx.commit()) return internalError(*db_);
  }
  std::vector<std::pair<std::string, Rights>> kept;
  if (!store_.rules(app.name, kept)) return internalError(*db_);
  // Made an object from the start, so that an app without rules answers {} and not null.
  json list = json::object();
  for (const auto& [collection, rights] : kept) list[collection] = rightsJSON(rights);
  return jsonAnswer(200, {{"defaults", rightsJSON(Rights{})}, {"rules", list}});
}

// Takes a bare name, not a checked app, so it validates and loads the app itself before drawing
// its address.
Response Service::qr(const std::string& name) {
  App app;
  bool found = false;
  if (ozcli::ozmValidAppID(name)) {
    if (auto e = loadApp(name, app, found)) return errorAnswer(*e);
  }
  if (!found) return errorAnswer({404, "not_found", "no app " + name});
  // Empty when the address is too long for the code, which is answered as a 500.
  auto svg = qrSVG(appURL(name));
  if (!svg) return errorAnswer({500, "internal", "the address does not fit in a QR code"});
  Response res;
  res.contentType = "image/svg+xml";
  res.body = std::move(*svg);
  return res;
}

}  // namespace ozmd
