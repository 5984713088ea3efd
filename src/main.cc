/*
 * Prepares the streams, splits the program name from the arguments, runs the command and hands its
 * code to exitFn, returning it if exitFn returns.
 */
#include <string>
#include <vector>

#include "cli/output.h"
#include "personas.h"
#include "platform/terminal.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  ozcli::prepareStreams();
  std::vector<std::string> args = ozcli::commandLine(argc, argv);
  std::string self = args.empty() ? "ozm" : args.front();
  if (!args.empty()) args.erase(args.begin());
  int code = ozcli::runMain(self, std::move(args));
  ozcli::exitFn(code);
  return code;
}
