#include "kit/messagequeue.h"

namespace lumvex::kit {

bool MessageQueue::Post(const BMessage& message) {
  // Notified under the mutex: the looper may end and free the queue as soon as the
  // mutex is released.
  std::lock_guard guard(fMutex);
  if (fClosed) return false;
  fMessages.push_back(message);
  fPosted.notify_one();
  return true;
}

BMessage MessageQueue::Next() {
  std::unique_lock guard(fMutex);
  fPosted.wait(guard, [&] { return !fMessages.empty(); });
  BMessage message = std::move(fMessages.front());
  fMessages.pop_front();
  return message;
}

void MessageQueue::Close() {
  std::lock_guard guard(fMutex);
  fClosed = true;
  fMessages.clear();
}

}  // namespace lumvex::kit
