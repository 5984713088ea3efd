/*
 * Reads standard input whole or by line, up to a byte limit, from the stream in streams(); a null
 * stream reads as empty input.
 */
#include "cli/input.h"

#include <algorithm>
#include <istream>

#include "cli/output.h"

namespace ozcli {

Err readStdin(size_t max, std::string& data) {
  data.clear();
  std::istream* in = streams().in;
  if (!in) return std::nullopt;
  char buf[16384];
  while (data.size() < max && *in) {
    in->read(buf, static_cast<std::streamsize>(std::min(sizeof buf, max - data.size())));
    data.append(buf, static_cast<size_t>(in->gcount()));
  }
  // Reaching the end also sets the stream's fail bit, so only bad() is tested.
  if (in->bad()) return plainErr("read standard input: input error");
  return std::nullopt;
}

std::string readLine(size_t max) {
  std::string line;
  std::istream* in = streams().in;
  if (!in) return line;
  char c;
  while (line.size() < max && in->get(c)) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

}  // namespace ozcli
