// BHandler and BLooper.
#include <Looper.h>

BHandler::BHandler(const char* name) : fName(name == nullptr ? "" : name) {}

BHandler::~BHandler() = default;

bool BHandler::LockLooper() {
  lumvex::kit::ExitIfKilled();
  // Repeats until the looper just locked is still the handler's own, so true means the caller
  // holds the right lock and owes an UnlockLooper(). Without a looper it returns false with
  // nothing held.
  for (;;) {
    BLooper* looper = Looper();
    if (looper == nullptr) return false;
    looper->Lock();
    // The handler may have moved while the caller waited.
    if (Looper() == looper) return true;
    looper->Unlock();
  }
}

void BHandler::UnlockLooper() {
  if (BLooper* looper = Looper()) looper->Unlock();
}

void BHandler::MessageReceived(BMessage*) {}

BLooper::BLooper(const char* name)
    : BHandler(name), fQueue(std::make_shared<lumvex::kit::MessageQueue>()) {
  SetLooper(this);
}

BLooper::~BLooper() {
  // Closed first, so that posts from those who still share the queue fail from here on.
  fQueue->Close();
  // Loop() returns with the lock held, so the thread that ran it releases every level here.
  if (fLock.IsLockedByCaller()) fLock.UnlockAll();
}

status_t BLooper::PostMessage(uint32 command) {
  const BMessage message(command);
  return PostMessage(&message);
}

status_t BLooper::PostMessage(const BMessage* message) {
  if (message == nullptr) return B_BAD_VALUE;
  return fQueue->Post(*message) ? B_OK : B_ERROR;
}

bool BLooper::Lock() {
  fLock.Lock();
  return true;
}

void BLooper::Unlock() { fLock.Unlock(); }

bool BLooper::IsLocked() const { return fLock.IsLockedByCaller(); }

void BLooper::DispatchMessage(BMessage* message, BHandler* handler) {
  if (message->what == B_QUIT_REQUESTED) {
    if (QuitRequested()) Quit();
    return;
  }
  handler->MessageReceived(message);
}

bool BLooper::QuitRequested() { return true; }

void BLooper::Quit() { fQuitting = true; }

void BLooper::Loop() {
  lumvex::kit::RunsMessageLoop();
  for (;;) {
    BMessage message = fQueue->Next();
    Lock();
    DispatchMessage(&message, this);
    // Quit() only sets a flag, so the current message is finished first; later ones stay queued
    // and undispatched.
    if (fQuitting) return;
    Unlock();
  }
}
