#pragma once
// Wrong passwords slow their sender down. Per client address: the first kFreeTries wrong
// passwords in a row are answered at once; each one after that shuts the address out for
// a wait that doubles from 1 s up to 5 minutes, and while it waits every password it
// sends, right or wrong, is refused unchecked. A right password clears the address; one
// quiet for 15 minutes is forgotten.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ozmd::agent {

class PasswordBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeTries = 5;
  static constexpr std::chrono::seconds kFirstWait{1}, kLongestWait{300}, kForgetAfter{900};
  // Addresses remembered at most; beyond, the longest quiet ones are forgotten.
  static constexpr size_t kMostAddresses = 10000;

  // Whole seconds address must still wait before a password of it is checked; 0: now.
  int64_t waitOf(const std::string& address, Clock::time_point now);
  // The outcome of a check; returns how many wrong passwords came in a row.
  int wrong(const std::string& address, Clock::time_point now);
  void right(const std::string& address);

 private:
  struct Tries {
    int wrong = 0;
    Clock::time_point last, until;
  };
  void forgetQuiet(Clock::time_point now);  // called with mu_ held

  std::mutex mu_;                       // a leaf
  std::map<std::string, Tries> tries_;  // guarded by mu_
};

}  // namespace ozmd::agent
