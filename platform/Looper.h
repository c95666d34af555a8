// A message loop with a lock. The loop runs on one thread (the application's on the main
// thread, each window's on its own); any thread may post to it and lock it.
#pragma once

#include <memory>

#include "Handler.h"
#include "OS.h"
#include "kit/messagequeue.h"
#include "kit/threads.h"

class BLooper : public BHandler {
 public:
  explicit BLooper(const char* name = nullptr);
  ~BLooper() override;

  // Any thread. Queues a copy of the message for the loop; B_ERROR once the loop has
  // ended. The message lands on the looper's thread, which handles it locked.
  status_t PostMessage(uint32 command);
  status_t PostMessage(const BMessage* message);

  // Any thread; a kill point. Blocks until the lock is the caller's; locks nest.
  bool Lock();
  // The thread holding the lock.
  void Unlock();
  // Any thread: whether the caller holds the lock.
  bool IsLocked() const;

  // The looper's thread, locked. Handles one message: B_QUIT_REQUESTED asks
  // QuitRequested() and quits when it agrees; anything else goes to the handler's
  // MessageReceived().
  virtual void DispatchMessage(BMessage* message, BHandler* handler);
  // The looper's thread, locked. Whether the loop may end; the default agrees.
  virtual bool QuitRequested();
  // The looper's thread, locked. The loop ends after the message being handled.
  virtual void Quit();

 protected:
  friend class BMessenger;

  // Runs the loop on the calling thread until Quit(); returns with the lock still held,
  // so that whatever follows (a window's destruction) happens locked.
  void Loop();
  // Any thread: the queue, for posting after the looper itself is gone.
  const std::shared_ptr<lumvex::kit::MessageQueue>& Queue() const { return fQueue; }

 private:
  lumvex::kit::KitLock fLock;
  std::shared_ptr<lumvex::kit::MessageQueue> fQueue;
  bool fQuitting = false;  // the looper's thread, locked
};
