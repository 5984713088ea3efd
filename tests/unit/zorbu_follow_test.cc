// The reply printer: what reaches stdout for a series of partial texts and a final text,
// live on a terminal and not.
#include <gtest/gtest.h>

#include "captured_streams.h"
#include "zorbu/follow.h"

namespace ozcli {
namespace {

using testing_support::StreamsTest;

class ReplyPrinter : public StreamsTest {};

TEST_F(ReplyPrinter, PrintsTheNewTailAndTheFinishRules) {
  struct Case {
    const char* what;
    std::vector<std::string> partials;
    std::string final;
    std::string live;     // stdout when live
    std::string printed;  // what each update printed, joined, before finish
    std::string piped;    // stdout when not live
  } cases[] = {
      {"growing text",
       {"Hel", "Hello", "Hello", "", "Hello wor"},
       "Hello world\n\n",
       "Hello world\n",
       "Hello wor",
       "Hello world\n"},
      {"rewritten while written",
       {"Hello", "Hi there"},
       "Hi there",
       "Hello\n\nHi there\n",
       "Hello\n\nHi there",
       "Hi there\n"},
      {"final rewritten", {"abc"}, "xyz", "abc\n\nxyz\n", "abc", "xyz\n"},
      {"final ends with what was shown",
       {"world"},
       "Hello world",
       "world\n",
       "world",
       "Hello world\n"},
      {"nothing shown", {"", ""}, "whole\n", "whole\n", "", "whole\n"},
      {"empty reply", {}, "", "\n", "", "\n"},
      {"control characters replaced",
       {"a\x1b[2J"},
       "a\x1b[2Jb",
       "a\xEF\xBF\xBD[2Jb\n",
       "a\xEF\xBF\xBD[2J",
       "a\xEF\xBF\xBD[2Jb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io_.reset(std::nullopt, {.out = true});
    zorStream live(true);
    for (const auto& p : c.partials) live.update(p);
    EXPECT_EQ(io_.out(), c.printed) << "word by word, before the end";
    live.finish(c.final);
    EXPECT_EQ(io_.out(), c.live);
    EXPECT_FALSE(live.shown());

    // Not live: only the final text, whole.
    io_.reset();
    zorStream piped(false);
    for (const auto& p : c.partials) piped.update(p);
    EXPECT_EQ(io_.out(), "");
    piped.finish(c.final);
    EXPECT_EQ(io_.out(), c.piped);
  }
}

TEST_F(ReplyPrinter, OnePrinterServesOneReplyAtATime) {
  io_.reset(std::nullopt, {.out = true});
  zorStream p(true);
  p.update("first");
  p.finish("first reply");
  p.update("sec");
  p.finish("second");
  EXPECT_EQ(io_.out(), "first reply\nsecond\n") << "finish forgets the text printed last";
}

TEST_F(ReplyPrinter, LiveOnlyOnATerminalWithoutJSON) {
  io_.reset(std::nullopt, {.out = true});
  EXPECT_TRUE(zorStream::forArgs(args({})).live());
  EXPECT_FALSE(zorStream::forArgs(args({"--json"})).live());
  io_.reset(std::nullopt, {.in = true, .err = true});
  EXPECT_FALSE(zorStream::forArgs(args({})).live());
}

}  // namespace
}  // namespace ozcli
