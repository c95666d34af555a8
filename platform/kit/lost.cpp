// The end of a process whose display is gone from under it.
#include "kit/lost.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumvex::kit {
namespace {

// Appends `text` to the line being built in `line`, as far as it fits.
void Append(char* line, size_t size, const char* text) {
  std::strncat(line, text, size - std::strlen(line) - 1);
}

}  // namespace

void EndForLostDisplay(std::initializer_list<const char*> parts) {
  char line[512] = "";
  // One byte stays for the newline, which goes out even after a cut line.
  const size_t room = sizeof line - 1;
  Append(line, room, program_invocation_short_name);
  Append(line, room, ": ");
  for (const char* part : parts) Append(line, room, part);
  std::strcat(line, "\n");
  const ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
  static_cast<void>(ignored);
  _exit(1);
}

}  // namespace lumvex::kit
