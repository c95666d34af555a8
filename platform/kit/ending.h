// The process's end, given one second in all. From the moment the end begins (a quit asked
// for, a window closed, the display lost), whatever the process still writes to an output
// that may stall (the terminal's hand-back, the report's held and last lines, a last line
// on standard error) waits for room at most until one deadline that all of it shares:
// however many lines are held, a program told to end is gone about a second later, even
// when nothing reads what it writes.
//
// States: Running --BeginEnd()--> Ending (the deadline fixed; later calls keep it)
#pragma once

#include <chrono>
#include <cstddef>

namespace lumvex::kit {

using EndClock = std::chrono::steady_clock;

// How long the end's writes may take in all.
inline constexpr std::chrono::milliseconds kEndWithin{1000};

// The end begins now, unless it has begun already. Any thread; safe in a signal handler.
void BeginEnd();
// Whether BeginEnd() has been called. Any thread.
bool Ending();
// Until when a write begun now may wait for room: `patience` from now, or the end's
// deadline when that comes sooner. Any thread; safe in a signal handler.
EndClock::time_point WriteDeadline(std::chrono::milliseconds patience);
// Writes `size` bytes of `data` to `fd`, waiting for room until `deadline`: 0 once all of it
// went out, ETIMEDOUT when the time ran out first, or the errno of a failed write (EBADF
// for a closed descriptor). A write already past its deadline still takes the room there
// is. With SIGPIPE ignored, a reader that has gone is EPIPE. Any thread; no allocation.
int WriteBefore(int fd, const char* data, size_t size, EndClock::time_point deadline);
// "<program>: `line`" and a newline on standard error, as one write that waits no longer
// than WriteDeadline(kEndWithin) allows, for a last message of the end. Any thread.
void SayAtEnd(const char* line);

}  // namespace lumvex::kit
