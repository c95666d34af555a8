#include "kit/ending.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace lumvex::kit {
namespace {

// The end's deadline on the monotonic clock, in its own ticks; 0 while the process runs.
// A lock-free atomic, as a signal handler may begin the end.
std::atomic<int64_t> gDeadline{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);

int64_t Ticks(EndClock::time_point time) { return time.time_since_epoch().count(); }

}  // namespace

void BeginEnd() {
  int64_t none = 0;
  const int64_t deadline = Ticks(EndClock::now() + kEndWithin);
  gDeadline.compare_exchange_strong(none, deadline == 0 ? 1 : deadline);
}

bool Ending() { return gDeadline.load() != 0; }

EndClock::time_point WriteDeadline(std::chrono::milliseconds patience) {
  const EndClock::time_point own = EndClock::now() + patience;
  const int64_t end = gDeadline.load();
  if (end == 0) return own;
  const EndClock::time_point shared{EndClock::duration(end)};
  return shared < own ? shared : own;
}

// TODO: a blocking descriptor that polls writable with less room than the rest of the
// data (a pseudo-terminal whose reader read a little and stalled again) can still hold a
// write() past the deadline; writing through a non-blocking description of our own would
// close that, for terminals and pipes alike.
int WriteBefore(int fd, const char* data, size_t size, EndClock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - EndClock::now()).count();
    pollfd out{fd, POLLOUT, 0};
    const int ready = poll(&out, 1, left < 0 ? 0 : static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    if ((out.revents & POLLNVAL) != 0) return EBADF;
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

void SayAtEnd(const char* line) {
  const std::string text = std::string(program_invocation_short_name) + ": " + line + "\n";
  WriteBefore(STDERR_FILENO, text.data(), text.size(), WriteDeadline(kEndWithin));
}

}  // namespace lumvex::kit
