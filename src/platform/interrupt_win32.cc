// Windows form of the Ctrl-C catcher. Not built on POSIX systems.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/interrupt.h"

namespace ozcli {

namespace {

// The channel is a semaphore whose count is the interrupts waiting; its maximum of 2 is
// the capacity, so a third press while two wait is dropped by ReleaseSemaphore.
constexpr LONG kCapacity = 2;
HANDLE channel = nullptr;
std::atomic<bool> installed{false};
unsigned long taken = 0;  // changed only by the command's thread

// Console control handlers run on a thread of their own.
BOOL WINAPI onControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (!installed.load()) return FALSE;
  ReleaseSemaphore(channel, 1, nullptr);
  return TRUE;
}

}  // namespace

bool catchInterrupts() {
  if (installed.load()) return false;
  if (!channel) channel = CreateSemaphoreW(nullptr, 0, kCapacity, nullptr);
  if (!channel) return false;
  installed.store(true);
  if (!SetConsoleCtrlHandler(onControl, TRUE)) {
    installed.store(false);
    return false;
  }
  return true;
}

void releaseInterrupts() {
  if (!installed.load()) return;
  SetConsoleCtrlHandler(onControl, FALSE);
  installed.store(false);
  while (WaitForSingleObject(channel, 0) == WAIT_OBJECT_0) {
  }
}

bool waitInterruptible(std::chrono::milliseconds duration) {
  if (!installed.load()) {
    std::this_thread::sleep_for(duration);
    return false;
  }
  auto ms = std::clamp<long long>(duration.count(), 0, INFINITE - 1);
  if (WaitForSingleObject(channel, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return false;
  ++taken;
  return true;
}

unsigned long interruptsTaken() { return taken; }

void endByInterrupt() {
  releaseInterrupts();
  ExitProcess(STATUS_CONTROL_C_EXIT);  // what the console's default handler ends with
}

}  // namespace ozcli
