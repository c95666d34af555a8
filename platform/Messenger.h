// A way to a looper that stays safe to use after the looper has gone: sending to it then
// fails instead of touching the gone object.
#pragma once

#include <memory>

#include "Looper.h"

class BMessenger {
 public:
  // A messenger with no target: sending fails.
  BMessenger() = default;
  // Any thread, while `handler` exists. Targets the handler's looper (a looper is its own),
  // or nothing when it belongs to none.
  explicit BMessenger(const BHandler* handler);

  // Any thread. Queues a copy for the target looper, which handles it on its own thread;
  // B_ERROR once the looper has ended or when there is no target.
  status_t SendMessage(uint32 command) const;
  status_t SendMessage(const BMessage* message) const;

 private:
  std::shared_ptr<lumvex::kit::MessageQueue> fQueue;
};
