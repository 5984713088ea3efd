#include <string>
#include <vector>

#include "cli/output.h"
#include "personas.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = ozcli::runMain(argc > 0 ? argv[0] : "ozm", std::move(args));
  ozcli::exitFn(code);
  return code;
}
