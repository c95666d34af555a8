// A message for a looper: a command code and a few named integers. A plain value:
// PostMessage copies it into the looper's queue.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "SupportDefs.h"

// Asks a looper to quit; its QuitRequested() hook decides.
constexpr uint32 B_QUIT_REQUESTED = 0x5f515251;  // '_QRQ'

class BMessage {
 public:
  uint32 what = 0;

  BMessage() = default;
  explicit BMessage(uint32 command) : what(command) {}

  status_t AddInt32(const char* name, int32 value);
  // B_BAD_VALUE, and *value untouched, when there is no such field.
  status_t FindInt32(const char* name, int32* value) const;

 private:
  std::vector<std::pair<std::string, int32>> fInt32s;
};
