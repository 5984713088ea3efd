// Standard input and output through the Streams seam: the readers of the input module,
// flushOut, and the deploy tool's terminal check reading the seam's flags.
#include "cli/input.h"

#include <gtest/gtest.h>

#include <streambuf>

#include "captured_streams.h"
#include "cli/output.h"
#include "ozm/apps.h"

namespace ozcli {
namespace {

// A stream buffer whose reads and writes fail outright, as a closed descriptor does.
class BrokenBuf : public std::streambuf {
 protected:
  int_type underflow() override { throw std::ios_base::failure("read failed"); }
  int_type overflow(int_type) override { return traits_type::eof(); }
};

class Input : public testing_support::StreamsTest {
 protected:
  void feed(const std::string& text) { io_.reset(text); }
};

TEST_F(Input, ReadStdinStopsAtTheCapAndLeavesTheRest) {
  const std::string big(40000, 'x');  // more than one internal read
  struct Case {
    std::string input;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 10, ""},
      {"a=b\n", 64, "a=b\n"},
      {"exactly", 7, "exactly"},
      {"0123456789", 4, "0123"},
      {big + "tail", big.size(), big},
      {std::string("nul\0inside", 10), 64, std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    feed(c.input);
    std::string data = "stale";
    EXPECT_FALSE(readStdin(c.max, data));
    EXPECT_EQ(data, c.want) << c.max;
  }
  // What lies beyond the cap stays for the next reader.
  feed("0123456789");
  std::string first, rest;
  EXPECT_FALSE(readStdin(4, first));
  EXPECT_FALSE(readStdin(100, rest));
  EXPECT_EQ(first + "|" + rest, "0123|456789");
}

TEST_F(Input, ReadLineTakesOneLineUpToTheCap) {
  struct Case {
    std::string input;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4096, ""},
      {"  tok en \n", 4096, "  tok en \n"},
      {"one\ntwo\n", 4096, "one\n"},
      {"no line feed", 4096, "no line feed"},
      {"\n", 4096, "\n"},
      {"abcdef\n", 3, "abc"},
  };
  for (const auto& c : cases) {
    feed(c.input);
    EXPECT_EQ(readLine(c.max), c.want) << c.input;
  }
  feed("one\ntwo");
  EXPECT_EQ(readLine(100), "one\n");
  EXPECT_EQ(readLine(100), "two");
  EXPECT_EQ(readLine(100), "");

  // The deploy tool's reader trims and caps at 4,096 bytes.
  feed("  secret-ish \r\nnext\n");
  EXPECT_EQ(ozmReadLine(), "secret-ish");
  feed(std::string(5000, 'k') + "\n");
  EXPECT_EQ(ozmReadLine(), std::string(4096, 'k'));
}

TEST_F(Input, NoStreamReadsAsEmptyAndAFailingOneIsAnError) {
  io_.reset();
  std::string data = "stale";
  EXPECT_FALSE(readStdin(10, data));
  EXPECT_EQ(data, "");
  EXPECT_EQ(readLine(10), "");

  BrokenBuf broken;
  std::istream in(&broken);
  streams().in = &in;
  Err e = readStdin(10, data);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "read standard input: input error");
  in.clear();
  EXPECT_EQ(readLine(10), "");  // quietly
}

TEST_F(Input, FlushOutReportsAGoneReader) {
  out("fine\n");
  EXPECT_FALSE(flushOut());
  EXPECT_EQ(io_.out(), "fine\n");

  BrokenBuf broken;
  std::ostream gone(&broken);
  streams().out = &gone;
  out("lost\n");
  Err e = flushOut();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "write stdout: output error");
}

TEST_F(Input, TerminalChecksReadTheSeam) {
  struct Case {
    bool in, out, err;
  } cases[] = {{false, false, false},
               {true, false, false},
               {false, true, false},
               {false, false, true},
               {true, true, true}};
  for (const auto& c : cases) {
    io_.reset("", {c.in, c.out, c.err});
    EXPECT_EQ(ozmIsTTY(0), c.in);
    EXPECT_EQ(ozmIsTTY(1), c.out);
    EXPECT_EQ(ozmIsTTY(2), c.err);
    EXPECT_FALSE(ozmIsTTY(3));
  }
}

}  // namespace
}  // namespace ozcli
