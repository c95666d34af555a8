#include "parallel_tracer.h"

#include <algorithm>

namespace lumvex {

ParallelTracer::ParallelTracer(int threads, int raysPerRun)
    : fRaysPerRun(std::max(raysPerRun, 1)) {
  const int workers = std::max(threads, 1) - 1;
  fWorkers.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) fWorkers.emplace_back([this] { Work(); });
}

ParallelTracer::~ParallelTracer() {
  {
    std::lock_guard guard(fMutex);
    fEnding = true;
  }
  fWorkGiven.notify_all();
  for (std::thread& worker : fWorkers) worker.join();
}

void ParallelTracer::Work() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock guard(fMutex);
      fWorkGiven.wait(guard, [&] { return fEnding || fFrames != seen; });
      if (fEnding) return;
      seen = fFrames;
    }
    TraceShare({});
    std::lock_guard guard(fMutex);
    if (--fBusy == 0) fWorkDone.notify_one();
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
  {
    // The workers all finished the last frame, so none reads these while they change.
    std::lock_guard guard(fMutex);
    fBatch = &batch;
    fPixels = pixels;
    fNextRay.store(0, std::memory_order_relaxed);
    fBusy = static_cast<int>(fWorkers.size());
    ++fFrames;
  }
  if (!fWorkers.empty()) fWorkGiven.notify_all();
  const bool whole = TraceShare(stop);
  {
    std::unique_lock guard(fMutex);
    fWorkDone.wait(guard, [&] { return fBusy == 0; });
  }
  return whole;
}

bool ParallelTracer::RenderFrame(const FrameState& s, uint8_t* pixels, StopAsk stop) {
  const CameraBasis basis = s.Basis();
  return Trace(FrameBatch(s, basis), pixels, stop);
}

}  // namespace lumvex
