// A looper's queue of messages. Shared (by shared_ptr) with everything that posts to the
// looper, so that posting to a looper that has ended is safe and simply fails.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "Message.h"

namespace lumvex::kit {

class MessageQueue {
 public:
  // Any thread. Appends a copy; false once the queue is closed.
  bool Post(const BMessage& message);
  // The looper's thread. Blocks until a message is queued and takes the oldest.
  BMessage Next();
  // Any thread. Drops what is queued and refuses every later post.
  void Close();

 private:
  std::mutex fMutex;
  std::condition_variable fPosted;
  std::deque<BMessage> fMessages;
  bool fClosed = false;
};

}  // namespace lumvex::kit
