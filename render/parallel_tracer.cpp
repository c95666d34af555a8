#include "parallel_tracer.h"

#include <algorithm>

namespace lumvex {
namespace {

// Tells the core that this is a spin loop: less power, and the other hardware thread of
// a shared core runs on.
inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The parts of ParallelTracer::fShare.
constexpr uint64_t kOpen = uint64_t{1} << 31;
constexpr uint64_t kJoined = kOpen - 1;
constexpr uint64_t FrameOf(uint64_t share) { return share >> 32; }

}  // namespace

template <typename Ready>
void SpinThenSleep::Wait(Ready ready) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + kSpinBeforeSleep;
  for (int i = 1; !ready(); ++i) {
    if (i % 64 == 0 && Clock::now() > until) break;
    Pause();
  }
  if (ready()) return;
  std::unique_lock guard(fMutex);
  // Counted before ready() is looked at again, and Wake() looks at the count after making
  // it true: one of the two sees the other.
  fSleepers.fetch_add(1);
  fChanged.wait(guard, ready);
  fSleepers.fetch_sub(1);
}

void SpinThenSleep::Wake() {
  if (fSleepers.load() == 0) return;
  // Under the mutex: a sleeper between its count and its wait holds it.
  std::lock_guard guard(fMutex);
  fChanged.notify_all();
}

ParallelTracer::ParallelTracer(int threads, int raysPerRun)
    : fRaysPerRun(std::max(raysPerRun, 1)) {
  const int workers = std::max(threads, 1) - 1;
  fWorkers.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) fWorkers.emplace_back([this] { Work(); });
}

ParallelTracer::~ParallelTracer() {
  fEnding.store(true);
  fGiven.Wake();
  for (std::thread& worker : fWorkers) worker.join();
}

void ParallelTracer::Work() {
  for (uint64_t seen = 0;;) {
    fGiven.Wait([&] { return fEnding.load() || FrameOf(fShare.load()) != seen; });
    if (fEnding.load()) return;
    if (!Join(seen)) continue;
    TraceShare({});
    // The last to leave a frame that takes no more workers ends the owner's wait.
    if (((fShare.fetch_sub(1) - 1) & (kOpen | kJoined)) == 0) fDone.Wake();
  }
}

bool ParallelTracer::Join(uint64_t& seen) {
  uint64_t share = fShare.load();
  for (;;) {
    seen = FrameOf(share);
    if ((share & kOpen) == 0) return false;
    if (fShare.compare_exchange_weak(share, share + 1)) return true;
  }
}

RayRun ParallelTracer::Take() {
  const int count = fBatch->count;
  const int first = fNextRay.fetch_add(fRaysPerRun, std::memory_order_relaxed);
  if (first >= count) return {};
  return {first, std::min(first + fRaysPerRun, count)};
}

bool ParallelTracer::TraceShare(StopAsk stop) {
  // The owner asks before each run it takes; once told, no thread gets another run.
  class Runs final : public RayRuns {
   public:
    Runs(ParallelTracer& tracer, StopAsk stop) : fTracer(tracer), fStop(stop) {}
    RayRun Take() override {
      if (fStop()) {
        fStopped = true;
        fTracer.fNextRay.store(fTracer.fBatch->count, std::memory_order_relaxed);
        return {};
      }
      return fTracer.Take();
    }
    bool fStopped = false;

   private:
    ParallelTracer& fTracer;
    StopAsk fStop;
  } runs(*this, stop);
  TraceRuns(*fBatch, fPixels, runs);
  return !runs.fStopped;
}

bool ParallelTracer::Trace(const RayBatch& batch, uint8_t* pixels, StopAsk stop) {
  // No worker is in a frame now, so none reads these while they change; the frame's
  // number, stored after them, publishes them to the workers that join it.
  fBatch = &batch;
  fPixels = pixels;
  fNextRay.store(0, std::memory_order_relaxed);
  const uint64_t frame = FrameOf(fShare.load()) + 1;
  fShare.store(frame << 32 | kOpen);
  if (!fWorkers.empty()) fGiven.Wake();
  const bool whole = TraceShare(stop);
  // Every run is given out: a worker that comes now finds nothing to do.
  fShare.fetch_and(~kOpen);
  fDone.Wait([&] { return (fShare.load() & kJoined) == 0; });
  return whole;
}

bool ParallelTracer::RenderFrame(const FrameState& s, uint8_t* pixels, StopAsk stop) {
  const CameraBasis basis = s.Basis();
  return Trace(FrameBatch(s, basis), pixels, stop);
}

}  // namespace lumvex
