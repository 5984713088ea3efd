// Wrong passwords shut their sender out for longer and longer.
#include "agent/backoff.h"

#include <gtest/gtest.h>

namespace {

using ozmd::agent::PasswordBackoff;
using namespace std::chrono_literals;

TEST(PasswordBackoff, WaitsDoubleAfterTheFreeTriesAndARightPasswordClears) {
  PasswordBackoff b;
  // Every call takes the time as an argument, so the test crosses minutes of waiting without
  // sleeping.
  auto t = PasswordBackoff::Clock::time_point{} + 1h;
  const std::string a = "203.0.113.7", other = "203.0.113.8";
  for (int i = 1; i <= PasswordBackoff::kFreeTries; ++i) {
    EXPECT_EQ(b.waitOf(a, t), 0) << i;
    EXPECT_EQ(b.wrong(a, t), i);
  }
  EXPECT_EQ(b.waitOf(a, t), 0);
  // Each wrong one after those: 1, 2, 4 ... seconds, at most 5 minutes.
  struct Step {
    int64_t wait;
  } steps[] = {{1}, {2}, {4}, {8}, {16}, {32}, {64}, {128}, {256}, {300}, {300}};
  // The ninth wait is 256 s; doubling again would give 512, so the last two steps show the cap of
  // 300.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.wait);
    b.wrong(a, t);
    EXPECT_EQ(b.waitOf(a, t), s.wait);
    // With 1 ms left the answer is still 1: part of a second rounds up, since 0 means no wait.
    EXPECT_EQ(b.waitOf(a, t + std::chrono::seconds(s.wait) - 1ms), 1);
    EXPECT_EQ(b.waitOf(other, t), 0);  // per address
    t += std::chrono::seconds(s.wait);
    EXPECT_EQ(b.waitOf(a, t), 0);
  }
  b.right(a);
  // The count starts over at 1 instead of going on to kFreeTries + 12.
  EXPECT_EQ(b.wrong(a, t), 1);
  EXPECT_EQ(b.waitOf(a, t), 0);
}

TEST(PasswordBackoff, AQuietAddressIsForgotten) {
  PasswordBackoff b;
  auto t = PasswordBackoff::Clock::time_point{} + 1h;
  for (int i = 0; i < PasswordBackoff::kFreeTries + 1; ++i) b.wrong("a", t);
  EXPECT_GT(b.waitOf("a", t), 0);
  t += PasswordBackoff::kForgetAfter;
  // Exactly kForgetAfter since the last wrong try is already enough.
  EXPECT_EQ(b.wrong("a", t), 1);
}

}  // namespace
