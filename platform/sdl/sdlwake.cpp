/*
 * Posts add to an eventfd's counter, which holds them until a wait reads it, so one made before
 * the poll still ends it.
 */
#include "sdlwake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace lumvex::kit::sdl {

WakeUp::WakeUp() : fFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeUp::~WakeUp() {
  if (fFd >= 0) close(fFd);
}

// The counter only grows between two waits; a full counter (never reached) still wakes.
void WakeUp::Post() {
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(fFd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

void WakeUp::Wait(int xfd, int timeoutMs) {
  pollfd fds[2] = {{fFd, POLLIN, 0}, {xfd, POLLIN, 0}};
  const nfds_t count = xfd >= 0 ? 2 : 1;
  int ready;
  do {
    ready = poll(fds, count, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  // After a timeout or X data alone there is no post to take.
  if (ready <= 0 || (fds[0].revents & POLLIN) == 0) return;
  uint64_t posted = 0;
  // One read zeroes the counter: three posts make one wake-up, and left unread they would end
  // every later poll at once.
  const ssize_t taken = read(fFd, &posted, sizeof posted);
  static_cast<void>(taken);
}

}  // namespace lumvex::kit::sdl
