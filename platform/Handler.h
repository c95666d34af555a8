// Something that receives messages: a looper itself, or a view of a window.
#pragma once

#include <atomic>
#include <string>

#include "Message.h"

class BLooper;

class BHandler {
 public:
  explicit BHandler(const char* name = nullptr);
  virtual ~BHandler();
  BHandler(const BHandler&) = delete;
  BHandler& operator=(const BHandler&) = delete;

  // Any thread; a kill point. Locks the looper this handler belongs to (for a view: its
  // window, or the drawing context of the bitmap it is attached to) and returns true, or
  // returns false at once when it belongs to none. Locks nest on one thread.
  bool LockLooper();
  // The thread that locked it: releases one LockLooper().
  void UnlockLooper();

  // Any thread. The looper, or null.
  BLooper* Looper() const { return fLooper.load(); }
  const char* Name() const { return fName.c_str(); }

  // The looper's thread, locked. Handles a message the looper does not handle itself;
  // the default ignores it.
  virtual void MessageReceived(BMessage* message);

 protected:
  // The creator, before other threads use the handler.
  void SetLooper(BLooper* looper) { fLooper.store(looper); }

 private:
  std::string fName;
  std::atomic<BLooper*> fLooper{nullptr};
};
