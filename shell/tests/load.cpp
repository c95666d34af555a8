#include "load.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

// Below this much wall-clock time the ratio says little.
constexpr auto kFirstMeasure = 50ms;

double CpuSeconds(const std::thread& thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(const_cast<std::thread&>(thread).native_handle(), &clock) != 0 ||
      clock_gettime(clock, &t) != 0) {
    return 0;
  }
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double WallSeconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

LoadProbe::LoadProbe() : fStart(Clock::now()) {
  fThread = std::thread([this] {
    // Arithmetic that the compiler must keep; the flag is read every few microseconds.
    volatile uint64_t sink = 0;
    while (!fStop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 1000; ++i) sink = sink + static_cast<uint64_t>(i);
    }
  });
}

LoadProbe::~LoadProbe() {
  fStop = true;
  fThread.join();
}

double LoadProbe::Stretch() const {
  const Clock::duration wall = Clock::now() - fStart;
  if (wall < kFirstMeasure) return 1;
  const double cpu = CpuSeconds(fThread);
  // A probe given no CPU at all so far is on a machine slower than any bound can say.
  if (cpu <= 0) return WallSeconds(wall) / WallSeconds(kFirstMeasure);
  return std::max(1.0, WallSeconds(wall) / cpu);
}

Clock::duration LoadProbe::Allow(Clock::duration bound) const {
  return std::chrono::duration_cast<Clock::duration>(bound * Stretch());
}

double MeasureStretch(Clock::duration span) {
  const LoadProbe probe;
  std::this_thread::sleep_for(span);
  return probe.Stretch();
}

std::string StretchedDuration(double seconds, double stretch, double most) {
  return std::to_string(std::min(seconds * std::max(1.0, stretch), most));
}

namespace {

// Polls `done` until it holds or the bound, stretched as it goes, has passed; the time
// taken and the time allowed in the end.
bool Poll(const std::function<bool()>& done, Clock::duration bound, Clock::duration most,
          double* seconds, double* allowedSeconds) {
  const LoadProbe probe;
  const Clock::time_point start = Clock::now();
  for (;;) {
    const bool held = done();
    const Clock::duration took = Clock::now() - start;
    const Clock::duration allowed = std::min(probe.Allow(bound), most);
    *seconds = WallSeconds(took);
    *allowedSeconds = WallSeconds(allowed);
    if (held || took >= allowed) return held;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

bool WaitAllowingForLoad(const std::function<bool()>& done, Clock::duration bound,
                         Clock::duration most) {
  double seconds = 0, allowed = 0;
  return Poll(done, bound, most, &seconds, &allowed);
}

TimedEnd WaitForEnd(Child& program, Clock::duration bound, Clock::duration most) {
  TimedEnd end;
  Poll([&] { return (end.status = program.Wait(0ms)).has_value(); }, bound, most, &end.seconds,
       &end.allowedSeconds);
  return end;
}

}  // namespace lumvex::test
