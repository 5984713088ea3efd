/*
 * Keeps a count of wrong passwords per client address and turns it into a waiting time. A caller
 * asks waitOf before checking a password and reports the outcome to wrong or right; a refused try
 * is not counted here. The three share one map under mu_, and time comes in as an argument.
 */
#include "agent/backoff.h"

#include <algorithm>
#include <vector>

namespace ozmd::agent {

int64_t PasswordBackoff::waitOf(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = tries_.find(address);
  if (it == tries_.end() || now >= it->second.until) return 0;
  // Rounded up, so 200 ms left reads as 1 and never as 0, which would mean no wait.
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
  return std::max<int64_t>(1, left.count());
}

int PasswordBackoff::wrong(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Makes room before the insert below, so no reference into the map is held while entries are
  // erased.
  if (!tries_.contains(address) && tries_.size() >= kMostAddresses) forgetQuiet(now);
  Tries& t = tries_[address];
  if (t.wrong > 0 && now - t.last >= kForgetAfter) t = Tries{};
  ++t.wrong;
  t.last = now;
  if (t.wrong > kFreeTries) {
    // The sixth wrong password gives 0 doublings, 1 s; the fourteenth 8, 256 s; the fifteenth 512
    // s, cut to 300.
    int doublings = std::min(t.wrong - kFreeTries - 1, 16);
    auto wait = std::min<Clock::duration>(kFirstWait * (int64_t{1} << doublings), kLongestWait);
    t.until = now + wait;
  }
  return t.wrong;
}

void PasswordBackoff::right(const std::string& address) {
  std::lock_guard lock(mu_);
  tries_.erase(address);
}

void PasswordBackoff::forgetQuiet(Clock::time_point now) {
  std::erase_if(tries_, [&](const auto& e) {
    return now - e.second.last >= kForgetAfter && now >= e.second.until;
  });
  if (tries_.size() < kMostAddresses) return;
  // Still full: the longest quiet half goes.
  std::vector<Clock::time_point> lasts;
  for (const auto& [address, t] : tries_) lasts.push_back(t.last);
  auto middle = lasts.begin() + static_cast<std::ptrdiff_t>(lasts.size() / 2);
  std::nth_element(lasts.begin(), middle, lasts.end());
  Clock::time_point cut = *middle;
  std::erase_if(tries_, [&](const auto& e) { return e.second.last < cut; });
}

}  // namespace ozmd::agent
