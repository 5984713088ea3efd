#pragma once
// The Ctrl-C catcher and the wait that it can cut short. While the catcher is installed
// an interrupt does not end the process: it is put on one process-wide channel that
// holds at most two (a third press while two wait is dropped), and a command looks at
// it only in its waits. Without the catcher Ctrl-C ends the process as usual.

#include <chrono>

namespace ozcli {

// Installs the catcher; true when this call installed it. False when one is installed
// already (only one at a time), when interrupts are ignored anyway (a background job),
// or when the platform refused; Ctrl-C then does what it did before.
bool catchInterrupts();

// Removes the catcher and restores what an interrupt did before; interrupts still on
// the channel are dropped.
void releaseInterrupts();

// Waits for the duration, or less when an interrupt is or arrives on the channel: then
// it takes that interrupt off the channel and returns true. A zero duration only looks.
// Without the catcher it is a plain sleep that returns false.
bool waitInterruptible(std::chrono::milliseconds duration);

// How many interrupts waits have taken off the channel since the program started.
unsigned long interruptsTaken();

// Ends the process the way an interrupt ends it without the catcher (the shell sees
// the signal). The caller flushes what it printed first.
[[noreturn]] void endByInterrupt();

// The catcher for the life of a scope.
class InterruptCatcher {
 public:
  InterruptCatcher() : installed_(catchInterrupts()) {}
  ~InterruptCatcher() {
    if (installed_) releaseInterrupts();
  }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

 private:
  bool installed_;
};

}  // namespace ozcli
