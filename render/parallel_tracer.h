// Frames traced by several threads at once: the calling thread and workers of its own,
// which take a frame's rays in short runs from a shared counter straight into the
// kernel's lanes, so that a thread that drew cheap rays takes more while one with costly
// rays is still busy, and each thread's lanes run dry only once, at the frame's end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "renderer.h"
#include "tracer_batch.h"

namespace lumvex {

// Rays a thread takes from the counter at a time. Shorter runs balance the frame's end
// better; the kernel sets rays up 256 at a time, so shorter ones also set up rays they
// do not trace. The README has the measurements behind this value.
constexpr int kRaysPerRun = 256;

// How long a thread that waits for another (a worker for the next frame, the owner for
// the workers' last rays) spins before it sleeps. Handing over a frame takes
// microseconds, while waking a sleeping thread took 40 to 90 microseconds a thread on our
// virtual machines, a large part of a frame; a wait longer than this (a present mode that
// waits for the display) costs at most this much CPU a frame.
constexpr std::chrono::microseconds kSpinBeforeSleep{1000};

// What the owner is asked between its runs: whether to leave the frame unfinished.
struct StopAsk {
  bool (*ask)(void* context) = nullptr;
  void* context = nullptr;
  bool operator()() const { return ask != nullptr && ask(context); }
};

// A condition that one thread waits for and another makes true: spun on for a while, then
// slept on.
class SpinThenSleep {
 public:
  // The waiting thread. Returns once `ready()` holds; ready() reads only atomics, with
  // sequentially consistent loads.
  template <typename Ready>
  void Wait(Ready ready);
  // The thread that made the condition true, with a sequentially consistent store.
  void Wake();

 private:
  std::mutex fMutex;
  std::condition_variable fChanged;
  std::atomic<int> fSleepers{0};
};

// The bytes are those of TraceBatch over the whole batch whatever the number of threads,
// since every ray is traced on its own by the same code.
class ParallelTracer {
 public:
  // The thread that makes it (the owner). Starts threads - 1 workers (threads at least 1).
  explicit ParallelTracer(int threads, int raysPerRun = kRaysPerRun);
  // The owner. Asks the workers to end, which they do between frames (the owner is never
  // in a frame here), and joins them.
  ~ParallelTracer();
  ParallelTracer(const ParallelTracer&) = delete;
  ParallelTracer& operator=(const ParallelTracer&) = delete;

  int Threads() const { return static_cast<int>(fWorkers.size()) + 1; }

  // The owner. Traces the batch with every thread, writing pixels as TraceBatch does, and
  // returns once all of it is written and no worker touches it any more. `stop` is asked
  // before each run the owner takes; once it says yes no thread starts another run, and
  // the frame is left part-written: false then.
  bool Trace(const RayBatch& batch, uint8_t* pixels, StopAsk stop = {});

  // The owner. The frame `s` describes, as RenderFrame writes it.
  bool RenderFrame(const FrameState& s, uint8_t* pixels, StopAsk stop = {});

 private:
  // A worker's life: waits for a frame or the end, joins the frame unless it has no runs
  // left, traces its runs, leaves.
  void Work();
  // A worker that has seen frames up to `seen`: joins the newest frame when it may, and
  // says whether it did; `seen` becomes that frame's number either way.
  bool Join(uint64_t& seen);
  // The next run of the current batch for any thread; empty once none is left.
  RayRun Take();
  // Traces runs of the current batch until none is left (true) or `stop` says so (false).
  bool TraceShare(StopAsk stop);

  const int fRaysPerRun;
  // The frame being traced, written by the owner before it publishes the frame's number.
  const RayBatch* fBatch = nullptr;
  uint8_t* fPixels = nullptr;
  std::atomic<int> fNextRay{0};

  // The newest frame's number (high 32 bits), whether workers may still join it (it has
  // runs left) and how many have joined and not yet left it (the low 31 bits). A worker
  // that wakes too late for a frame does not join it, so that one held up elsewhere
  // never holds up the frame; a joined one keeps the frame's batch from changing.
  std::atomic<uint64_t> fShare{0};
  std::atomic<bool> fEnding{false};  // the workers are to end
  SpinThenSleep fGiven;              // workers wait here for a frame or the end
  SpinThenSleep fDone;               // the owner waits here for the joined workers
  std::vector<std::thread> fWorkers;
};

}  // namespace lumvex
