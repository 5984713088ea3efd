#pragma once
// The Streams seam (cli/output.h) pointed at strings, for in-process tests of command
// functions and printers: what they print on stdout and stderr, what they read on
// stdin, and which streams they take for terminals. Uses the program's own libraries,
// so only the in-process tests include it.
//
//   class Printing : public StreamsTest {};
//   TEST_F(Printing, X) {
//     io_.reset("piped input\n");
//     ozmSomething(args({"--json"}));
//     EXPECT_EQ(io_.out(), "...");
//   }

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/output.h"

namespace testing_support {

// Which standard streams a command is to take for terminals.
struct Terminals {
  bool in = false, out = false, err = false;
};

// For the life of the object; the streams as they were come back afterwards.
class CapturedStreams {
 public:
  CapturedStreams() : saved_(ozcli::streams()) { reset(); }
  ~CapturedStreams() { ozcli::streams() = saved_; }
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;

  // Starts afresh: nothing printed, input to read (nullopt: no standard input at all,
  // which reads as empty) and the streams that count as terminals.
  void reset(std::optional<std::string> input = std::nullopt, Terminals terminals = {}) {
    clear();
    in_.str(input.value_or(""));
    in_.clear();
    ozcli::streams() = ozcli::Streams{&out_,        &err_,         input ? &in_ : nullptr,
                                      terminals.in, terminals.out, terminals.err};
  }

  // Forgets what was printed, keeping the input and the terminals.
  void clear() {
    out_.str("");
    out_.clear();
    err_.str("");
    err_.clear();
  }

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  ozcli::Streams saved_;
  std::ostringstream out_, err_;
  std::istringstream in_;
};

// A test whose cases all run with captured streams, and parse their arguments as a
// command would get them.
class StreamsTest : public ::testing::Test {
 protected:
  static ozcli::Args args(const std::vector<std::string>& argv) {
    ozcli::Args a;
    EXPECT_FALSE(ozcli::parseArgs(argv, a));
    return a;
  }

  CapturedStreams io_;
};

}  // namespace testing_support
