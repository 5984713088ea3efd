#include "zorbu/upload.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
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
  // Read no further than one byte past the limit: a device or a file that grew since it
  // was measured must not be read whole.
  std::ifstream in(localPath, std::ios::binary);
  if (!in) return plainErr("open " + localPath + ": " + errnoText(errno));
  std::string data(kUploadLimit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return plainErr("read " + localPath + ": " + errnoText(errno));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kUploadLimit) {
    return errHint(localPath + " is over 10 MB", "files up to 10 MB can be uploaded", kExitError);
  }
  json body = {{"name", fs::path(localPath).filename().string()}, {"data", base64Encode(data)}};
  data.clear();
  return do_("POST", zorapi::kUpload, Body::of(body), Into::value(answer));
}

}  // namespace ozcli
