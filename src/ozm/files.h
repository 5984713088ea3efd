#pragma once
// What goes into an upload: choosing and reading the files of a folder, detecting the
// app's runtime, the service's acceptance rules, broken relative links and the limits.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"
#include "cli/json_write.h"
#include "hosting/accept.h"
#include "ozm/apps.h"

namespace ozcli {

// A file found but not accepted.
struct ozmSkip {
  std::string Path;
  std::string Why;  // one of ozmAccept's reasons

  record toJSON() const;
};

// A relative link to a file that is not in the upload.
struct ozmMissing {
  std::string File;  // upload path of the page
  std::string Link;  // the link resolved to an upload path
  std::string Why;

  record toJSON() const;
};

// A collected upload. Upload paths are relative to Root, "/"-separated and clean.
struct ozmBundle {
  std::string Root;     // "." or the one folder named, as typed
  std::string Runtime;  // "static", "node" or "python"
  // Upload path -> text content, or {"base64": ...} for an image: the request's "files"
  // object as is. Each content is held only here, so a caller building the request may
  // move Files into the body; Sizes keeps the keys, count and sizes for what follows.
  json Files = json::object();
  std::map<std::string, int64_t> Sizes;  // bytes before encoding, same keys as Files
  int64_t Total = 0;
  std::vector<ozmSkip> Skipped;     // ascending path order
  std::vector<ozmMissing> Missing;  // in the order found
  // Set when the accepted files hold more than the collection's byte budget: from the
  // file that passed it on, files were counted at their size on disk, without reading
  // them or checking their content, and are not in Files.
  bool Unread = false;

  // root, runtime, total_bytes, skipped and missing_links (the last two left out when
  // empty); never the contents.
  record toJSON() const;
};

// A list of records as a JSON list: [] when empty, never null.
template <class T>
record listJSON(const std::vector<T>& items) {
  record list = record::array();
  for (const T& it : items) list.push_back(it.toJSON());
  return list;
}

// Collects the upload named by the command's positional arguments (none: the current
// folder). A single folder becomes the root. runtime "" means detect it. Fails with exit
// code 4 for a path that cannot be examined, 2 for one outside the current folder, 1
// when a named file cannot be read. Links inside the root to files outside it are left
// out and listed as skipped; links to folders are never followed. Sizes come from the
// file system first, and no more than maxBytes of content is read (see Unread).
Err ozmCollect(const std::vector<std::string>& paths, std::string_view runtime, ozmBundle& out,
               int64_t maxBytes = INT64_MAX);

// The upload value of an accepted file: the content itself for text, else
// {"base64": ...}. Takes the content to avoid a copy.
json ozmUploadValue(std::string&& content, bool text);

// Relative links in the bundle's pages, style sheets and scripts that point at files
// not in the upload; at most 50. Reads Root, Runtime, Files and Skipped. Never fails.
std::vector<ozmMissing> ozmMissingLinks(const ozmBundle& b);

// Whether the upload keeps within the service's limits; a cliErr with exit code 2
// otherwise. Reads Runtime, Sizes and Total only, so it works after Files was moved.
Err ozmCheckLimits(const ozmBundle& b, int64_t maxBytes, int64_t maxStaticFiles,
                   int64_t maxServerFiles);
inline Err ozmCheckLimits(const ozmBundle& b, const HostingLimits& l) {
  return ozmCheckLimits(b, l.bytesPerApp, l.filesStatic, l.filesDynamic);
}

}  // namespace ozcli
