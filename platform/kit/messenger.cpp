// BMessenger and BMessageRunner.
#include <MessageRunner.h>
#include <Messenger.h>

#include <chrono>

BMessenger::BMessenger(const BHandler* handler) {
  const BLooper* looper = handler == nullptr ? nullptr : handler->Looper();
  // Keeps the queue, not the looper, so a send after the looper has ended fails with B_ERROR.
  // Without a looper fQueue stays null, with the same result.
  if (looper != nullptr) fQueue = looper->Queue();
}

status_t BMessenger::SendMessage(uint32 command) const {
  const BMessage message(command);
  return SendMessage(&message);
}

status_t BMessenger::SendMessage(const BMessage* message) const {
  if (message == nullptr) return B_BAD_VALUE;
  return fQueue != nullptr && fQueue->Post(*message) ? B_OK : B_ERROR;
}

BMessageRunner::BMessageRunner(BMessenger target, const BMessage* message, bigtime_t interval,
                               int32 count)
    : fTarget(std::move(target)), fMessage(message == nullptr ? BMessage() : *message) {
  if (message == nullptr || count == 0) return;
  fThread = std::thread([this, interval, count] { Send(interval, count); });
}

BMessageRunner::~BMessageRunner() {
  {
    std::lock_guard guard(fMutex);
    // Set under the mutex, so that Send() cannot miss it between testing the flag and going to
    // sleep.
    fStopping = true;
  }
  fStopAsked.notify_all();
  if (fThread.joinable()) fThread.join();
}

void BMessageRunner::Send(bigtime_t interval, int32 count) {
  const auto step = std::chrono::microseconds(interval < 0 ? 0 : interval);
  auto next = std::chrono::steady_clock::now() + step;
  std::unique_lock guard(fMutex);
  // Each deadline is the last one plus the step, so delays do not add up: an interval of 1000
  // falls due 1000, 2000 and 3000 µs after the start. A negative count has no limit.
  for (int32 sent = 0; count < 0 || sent < count; ++sent, next += step) {
    if (fStopAsked.wait_until(guard, next, [&] { return fStopping; })) return;
    if (fTarget.SendMessage(&fMessage) != B_OK) return;
  }
}
