#include "platform/browser.h"

namespace ozcli {

bool browserWithheld(std::string_view entry) {
  // The credentials that either persona reads from its environment.
  for (std::string_view name : {"OZM_TOKEN", "ZORBU_PASSWORD"}) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace ozcli
