// The end of a process whose display is gone from under it, or never came.
#include "kit/lost.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kit/ending.h"

namespace lumvex::kit {
namespace {

std::atomic<void (*)(void*)> gLast{nullptr};
std::atomic<void*> gLastContext{nullptr};
// Why the display was lost; written once, by the thread that ends the process.
char gWhy[512] = "";
// The main thread's alone.
void (*gWithoutDisplay)(void*, const char*, const char*) = nullptr;
void* gWithoutDisplayContext = nullptr;

// Appends `text` to the line being built in `line`, as far as it fits.
void Append(char* line, size_t size, const char* text) {
  std::strncat(line, text, size - std::strlen(line) - 1);
}

}  // namespace

void AtDisplayLoss(void (*last)(void*), void* context) {
  gLast.store(nullptr);
  gLastContext.store(context);
  gLast.store(last);
}

const char* WhyDisplayWasLost() { return gWhy; }

void AtNoDisplay(void (*last)(void*, const char*, const char*), void* context) {
  gWithoutDisplay = last;
  gWithoutDisplayContext = context;
}

void SayLastWordsWithoutDisplay(const char* display, const char* why) {
  if (gWithoutDisplay != nullptr) gWithoutDisplay(gWithoutDisplayContext, display, why);
}

void EndForLostDisplay(std::initializer_list<const char*> parts) {
  // The first thread ends the process; any other, meeting the same loss, waits for that.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();
  }
  char line[512] = "";
  // One byte stays for the newline, which goes out even after a cut line.
  const size_t room = sizeof line - 1;
  Append(line, room, program_invocation_short_name);
  Append(line, room, ": ");
  const size_t named = std::strlen(line);
  for (const char* part : parts) Append(line, room, part);
  Append(gWhy, sizeof gWhy, line + named);
  std::strcat(line, "\n");
  BeginEnd();
  WriteBefore(STDERR_FILENO, line, std::strlen(line), WriteDeadline(kEndWithin));
  if (void (*last)(void*) = gLast.load(); last != nullptr) last(gLastContext.load());
  _exit(1);
}

}  // namespace lumvex::kit
