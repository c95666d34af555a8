// Sends a message to a target at an interval, from a thread of its own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Message.h"
#include "Messenger.h"

class BMessageRunner {
 public:
  // Any thread. Sends `message` to `target` `count` times (without end when `count` is
  // negative), the first `interval` microseconds from now and each further one `interval`
  // after the one before, on the monotonic clock. A target that has ended ends the sending.
  BMessageRunner(BMessenger target, const BMessage* message, bigtime_t interval, int32 count = -1);
  // Any thread but the runner's own. Sends no more, and returns once the runner's thread
  // has ended.
  ~BMessageRunner();
  BMessageRunner(const BMessageRunner&) = delete;
  BMessageRunner& operator=(const BMessageRunner&) = delete;

 private:
  void Send(bigtime_t interval, int32 count);

  const BMessenger fTarget;
  const BMessage fMessage;
  std::mutex fMutex;
  std::condition_variable fStopAsked;
  bool fStopping = false;
  std::thread fThread;
};
