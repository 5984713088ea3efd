/*
 * Builds error values with their exit codes; an empty hint leaves finish to choose one.
 */
#include "cli/errors.h"

namespace ozcli {

cliErr usageErr(std::string msg) { return cliErr{std::move(msg), "", kExitUsage}; }

cliErr errHint(std::string msg, std::string hint, int code) {
  return cliErr{std::move(msg), std::move(hint), code};
}

cliErr plainErr(std::string msg) { return cliErr{std::move(msg), "", kExitError}; }

}  // namespace ozcli
