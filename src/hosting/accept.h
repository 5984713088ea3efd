#pragma once
// What the hosting service accepts: app ids, the files of an upload and the runtime an
// upload declares. The deploy tool checks these before sending and ozmd enforces them,
// so both read the same rules. Includes no client header.

#include <set>
#include <string>
#include <string_view>

namespace ozcli {

// Upload paths use "/" on every system. extOf: the last element's text from its last "."
// on, lower-cased ("" without one); baseOf: the last element.
std::string extOf(std::string_view path);
std::string_view baseOf(std::string_view path);

// Whether text is a valid app id: 1 to 40 of a-z, 0-9 and "-", not starting or ending
// with "-". Also the rule for a new app's --name.
bool ozmValidAppID(std::string_view id);

// "static", "node" or "python" from the top-level names of an upload and the text of
// its ozm.json ("" when there is none).
std::string ozmDetect(const std::set<std::string>& names, std::string_view config);

struct ozmVerdict {
  bool text = false;  // accepted as text (else as a Base64 image)
  std::string why;    // empty: accepted; else the reason for refusing
};
// The service's acceptance rules for one file of an app with the given runtime.
ozmVerdict ozmAccept(std::string_view path, std::string_view content, std::string_view runtime);

// ozmAccept in two steps, so that a collection can skip reading refused files:
// ozmClassify needs no content; ozmCheckContent finishes its verdict.
ozmVerdict ozmClassify(std::string_view path, std::string_view runtime);
ozmVerdict ozmCheckContent(ozmVerdict v, std::string_view path, std::string_view content);

}  // namespace ozcli
