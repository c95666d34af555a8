#include "stdfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lumvex {

void TakeClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number, which is `fd` as every lower one is taken by now.
    const int placeholder = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (placeholder >= 0 && placeholder != fd) close(placeholder);
  }
}

}  // namespace lumvex
