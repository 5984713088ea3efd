#include "zorbu/upload.h"

#include <filesystem>
#include <system_error>

#include "cli/encoding.h"
#include "cli/text.h"
#include "platform/fs.h"
#include "zorbu/api.h"

namespace ozcli {

namespace fs = std::filesystem;

Err zorbu::upload(const std::string& localPath, json& answer) const {
  std::error_code ec;
  fs::file_status st = fs::status(localPath, ec);
  if (ec || !fs::exists(st)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return errHint("stat " + localPath + ": " + lowerInitial(ec.message()), "check the file path",
                   kExitNotFound);
  }
  if (fs::is_directory(st)) {
    return usageErr(localPath + " is a folder: send one file at a time (zip the folder first)");
  }
  // Measured before it is read, so that an oversized file costs nothing.
  uintmax_t size = fs::file_size(localPath, ec);
  if (!ec && size > kUploadLimit) {
    return errHint(localPath + " is over 10 MB", "files up to 10 MB can be uploaded", kExitError);
  }
  // Read no further than one byte past the limit: a file that grew since it was
  // measured must not be read whole.
  std::string data;
  bool regular = false;
  if (Err e = readRegularFile(localPath, kUploadLimit + 1, data, regular)) return e;
  if (!regular) {
    return errHint(localPath + " is not a regular file",
                   "upload a file (a named pipe, device or socket is not read)", kExitUsage);
  }
  if (data.size() > kUploadLimit) {
    return errHint(localPath + " is over 10 MB", "files up to 10 MB can be uploaded", kExitError);
  }
  json body = {{"name", fs::path(localPath).filename().string()}, {"data", base64Encode(data)}};
  data.clear();
  return do_("POST", zorapi::kUpload, Body::of(body), Into::value(answer));
}

}  // namespace ozcli
