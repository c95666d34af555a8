#include "common/stdfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lumvex {
namespace {

// Bit n for descriptor n; set only by the main thread before any other thread starts.
unsigned gHeld = 0;

}  // namespace

void TakeClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number, which is `fd` as every lower one is taken by now.
    const int placeholder = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (placeholder >= 0 && placeholder != fd) close(placeholder);
    if (placeholder == fd) gHeld |= 1u << fd;
  }
}

bool HeldClosed(int fd) {
  return fd >= STDIN_FILENO && fd <= STDERR_FILENO && (gHeld >> fd & 1) != 0;
}

}  // namespace lumvex
