// Frames traced by several threads at once: the calling thread and workers of its own,
// handing out a frame's rays in small runs from a shared counter, so that a thread that
// drew cheap rays takes more while one with costly rays is still on its run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "renderer.h"
#include "tracer_batch.h"

namespace lumvex {

// Rays a thread takes from the counter at a time. Smaller runs balance the frame's end
// better but end the kernel's lanes more often (each run's last rays leave lanes idle);
// the README has the measurements behind this value.
constexpr int kRaysPerRun = 128;

// What the owner is asked between its runs: whether to leave the frame unfinished.
struct StopAsk {
  bool (*ask)(void* context) = nullptr;
  void* context = nullptr;
  bool operator()() const { return ask != nullptr && ask(context); }
};

// The bytes are those of TraceBatch over the whole batch whatever the number of threads,
// since every ray is traced on its own by the same code.
class ParallelTracer {
 public:
  // The thread that makes it (the owner). Starts threads - 1 workers (threads at least 1);
  // they wait between frames without using the CPU.
  explicit ParallelTracer(int threads, int raysPerRun = kRaysPerRun);
  // The owner. Asks the workers to end, which they do between frames (the owner is never
  // in a frame here), and joins them.
  ~ParallelTracer();
  ParallelTracer(const ParallelTracer&) = delete;
  ParallelTracer& operator=(const ParallelTracer&) = delete;

  int Threads() const { return static_cast<int>(fWorkers.size()) + 1; }

  // The owner. Traces the batch with every thread, writing pixels as TraceBatch does, and
  // returns once all of it is written and no worker touches it any more. `stop` is asked
  // between the owner's runs; once it says yes no thread starts another run, and the
  // frame is left part-written: false then.
  bool Trace(const RayBatch& batch, uint8_t* pixels, StopAsk stop = {});

  // The owner. The frame `s` describes, as RenderFrame writes it.
  bool RenderFrame(const FrameState& s, uint8_t* pixels, StopAsk stop = {});

 private:
  // A worker's life: waits for a frame or the end, traces its runs, says it is done.
  void Work();
  // The next run of the current batch for any thread; empty once none is left.
  RayRun Take();
  // Traces runs of the current batch until none is left (true) or `stop` says so (false).
  bool TraceShare(StopAsk stop);

  const int fRaysPerRun;
  // The frame being traced, written by the owner under fMutex before it is handed out.
  const RayBatch* fBatch = nullptr;
  uint8_t* fPixels = nullptr;
  std::atomic<int> fNextRay{0};

  std::mutex fMutex;
  std::condition_variable fWorkGiven;   // workers wait here for a frame or the end
  std::condition_variable fWorkDone;    // the owner waits here for the workers
  uint64_t fFrames = 0;                 // under fMutex: frames handed out so far
  int fBusy = 0;                        // under fMutex: workers still on the newest frame
  bool fEnding = false;                 // under fMutex: the workers are to end
  std::vector<std::thread> fWorkers;
};

}  // namespace lumvex
