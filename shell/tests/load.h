// Time bounds that allow for how fast a loaded machine lets a program run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "xserver.h"

namespace lumvex::test {

// A thread of the test's own that computes for as long as the object lives and measures
// how much of a core it is given: the wall-clock time so far over its CPU time. That is 1
// on a core to itself and n where n threads share each core; a program that the test
// watches meanwhile is slowed down alike, so a bound on its time is multiplied by it.
// The probe adds a thread's load to the machine while it lives: use one only around a
// measured wait. Call it from one thread.
class LoadProbe {
 public:
  LoadProbe();
  ~LoadProbe();
  LoadProbe(const LoadProbe&) = delete;
  LoadProbe& operator=(const LoadProbe&) = delete;

  // At least 1; 1 until the probe has had a moment to measure.
  double Stretch() const;
  // `bound` as it stretches on the machine as loaded now.
  Clock::duration Allow(Clock::duration bound) const;

 private:
  std::atomic<bool> fStop{false};
  std::thread fThread;
  Clock::time_point fStart;
};

// The load as a probe measures it over `span`: for a run whose length must allow for it,
// such as one that must show a number of pictures.
double MeasureStretch(Clock::duration span = std::chrono::milliseconds(300));

// A --duration argument: `seconds` stretched by `stretch`, and at most `most` seconds.
std::string StretchedDuration(double seconds, double stretch, double most = 15);

// Polls `done` every 10 ms until it holds, or until `bound` has passed, stretched by the
// load measured meanwhile, and never longer than `most`; whether it held.
bool WaitAllowingForLoad(const std::function<bool()>& done, Clock::duration bound,
                         Clock::duration most = std::chrono::seconds(60));

// How a program's end went under a bound that allows for the machine's load.
struct TimedEnd {
  std::optional<int> status;  // nothing: still running when the allowance ran out
  double seconds = 0;         // from the start of the wait to the end (or the give-up)
  double allowedSeconds = 0;  // the bound as stretched by the load meanwhile
};

// Waits for `program` to end within `bound`, stretched by the load measured meanwhile,
// and never longer than `most`: a program that does not end is given up on, however
// loaded the machine.
TimedEnd WaitForEnd(Child& program, Clock::duration bound,
                    Clock::duration most = std::chrono::seconds(60));

}  // namespace lumvex::test
