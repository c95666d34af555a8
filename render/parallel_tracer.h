// Frames traced by several threads at once: the calling thread and workers of its own,
// which take a frame's rays in short runs from a shared counter straight into the
// kernel's lanes, so that a thread that drew cheap rays takes more while one with costly
// rays is still busy, and each thread's lanes run dry only once, at the frame's end.
//
// A frame's end waits for no thread that is not running. Each thread traces into a
// buffer of its own and copies a run into the frame once it has finished it, claiming the
// run first, so that only one copy is ever written. Once every run is handed out, a
// thread with nothing left traces again a run that another took and has kept for much
// longer than runs take (its thread was likely taken off its core): whichever finishes
// first gives the frame the run's bytes, which are the same either way. The one that
// loses throws its copy away, even frames later.
//
// Nor does a thread wait for the next frame where the owner knows it: given with the frame
// it is to trace after this one (the frame loop's camera steps the same way whatever
// happens on the screen), the threads that find this frame's runs all handed out go on
// with the next frame's, into a buffer of the tracer's own, while the owner waits for
// this frame's last runs (tracing the next frame's too meanwhile) and presents it. When
// the owner then asks for that frame, the runs traced so far are copied into its pixels,
// and the others go there straight. Nothing of it reaches the owner's pixels before that
// call, so frames are shown in order and whole as before.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "renderer.h"
#include "tracer_batch.h"

namespace lumvex {

// Rays a thread takes from the counter at a time. Shorter runs balance the frame's end
// better, but the threads that run out of a frame go on with the next one, so that end
// costs little; each run costs its thread a trip to the shared counter and to the run's
// state, and the kernel sets rays up 256 at a time, so shorter ones also set up rays they
// do not trace. docs/measurements.md has the measurements behind this value.
constexpr int kRaysPerRun = 1024;

// How long a worker that waits for the next frame spins before it sleeps, and the longest
// time between frames for which it spins at all. Handing over a frame takes microseconds,
// while waking a sleeping thread took 40 to 90 microseconds a thread on our virtual
// machines, a large part of a frame. Where the frames come further apart than this (a
// present mode that waits for the display) the workers sleep at once.
constexpr std::chrono::microseconds kSpinBeforeSleep{1000};

// What the owner is asked between its runs: whether to leave the frame unfinished.
struct StopAsk {
  bool (*ask)(void* context) = nullptr;
  void* context = nullptr;
  bool operator()() const { return ask != nullptr && ask(context); }
};

// Where threads sleep until a condition that another thread makes true holds.
class Sleepers {
 public:
  // The waiting thread. Returns once `ready()` holds; ready() reads only atomics, with
  // sequentially consistent loads.
  template <typename Ready>
  void Sleep(Ready ready);
  // The thread that made the condition true, with a sequentially consistent store: wakes
  // up to `count` of the threads asleep, all of them with a negative count.
  void Wake(int count);

 private:
  std::mutex fMutex;
  std::condition_variable fChanged;
  std::atomic<int> fAsleep{0};
};

// The bytes are those of TraceBatch over the whole batch whatever the number of threads,
// since every ray is traced on its own by the same code.
class ParallelTracer {
 public:
  // The thread that makes it (the owner). Starts threads - 1 workers (threads at least 1).
  // At most `cpus` threads trace a frame together (the owner and cpus - 1 workers), since
  // more cannot run at once; the others stay asleep. 0 takes the CPUs that
  // ThreadsForEveryCpu() counts.
  explicit ParallelTracer(int threads, int raysPerRun = kRaysPerRun, int cpus = 0);
  // The owner. Asks the workers to end, which they do once out of the frame they are in,
  // and joins them.
  ~ParallelTracer();
  ParallelTracer(const ParallelTracer&) = delete;
  ParallelTracer& operator=(const ParallelTracer&) = delete;

  int Threads() const { return static_cast<int>(fWorkers.size()) + 1; }
  // How many of them trace a frame together.
  int Helpers() const { return fHelpers + 1; }

  // The owner. Traces the batch with every thread, writing pixels as TraceBatch does, and
  // returns once all of it is written and no thread writes to `pixels` any more. `stop`
  // is asked before each run the owner takes; once it says yes no thread starts another
  // run, and the frame is left part-written: false then. A worker taken off its core may
  // still read the directions after the call has returned: they stay valid and unchanged
  // while the tracer lives (the ray table, or a test's rays).
  //
  // `next`, where given, is the batch the owner means to trace next: once this one's runs
  // are all handed out, the threads with none left trace it into a buffer of the tracer's
  // own, and the next call with that batch takes what they have traced. Its directions
  // must stay as valid as this batch's. Another batch in the next call, or none, throws
  // that work away.
  bool Trace(const RayBatch& batch, uint8_t* pixels, StopAsk stop = {},
             const RayBatch* next = nullptr);

  // The owner. The frame `s` describes, as RenderFrame writes it; `next` as for Trace().
  bool RenderFrame(const CameraState& s, uint8_t* pixels, StopAsk stop = {},
                   const CameraState* next = nullptr);

  // Tests, any thread: worker `worker` (from 0) stops once it has taken its next run and
  // waits, holding the run, until another worker is held or none is (-1).
  void HoldWorker(int worker) { fHeld.store(worker); }
  // Tests: how many times a worker has been held so far.
  int64_t Holds() const { return fHolds.load(); }

 private:
  struct Frame;
  class Share;

  // A worker's life: waits for a frame or the end, joins the frame, traces runs of it
  // until none is left, leaves.
  void Work(int index);
  // A worker that has seen frames up to `seen`: spins while the next frame is due soon
  // and few others spin, then sleeps, until a newer frame is given or the end comes.
  void WaitForFrame(uint64_t seen);
  // A worker: joins the newest frame and returns it, or nothing when its slot has been
  // given to a newer frame meanwhile; `seen` becomes its number either way.
  Frame* Join(uint64_t& seen);
  // The owner: a slot that no worker is in and that is not `busy`, made the next frame's,
  // of `batch` into `pixels`.
  Frame& Claim(const RayBatch& batch, uint8_t* pixels, const Frame* busy);
  // The owner: the slot `f`, which no worker is in, describes the batch.
  void Fill(Frame& f, const RayBatch& batch, uint8_t* pixels);
  // Any thread that finds the runs of `from` all handed out: makes the frame traced ahead
  // the newest, where it follows `from` and is not yet.
  void Publish(const Frame& from);
  // The owner, tracing `current`: makes `next` the frame traced ahead, into fAside.
  void TraceAhead(const RayBatch& next, const Frame& current);
  // The owner: the frame traced ahead becomes the frame in `pixels`; what is traced of it
  // so far is copied there from fAside.
  void Adopt(Frame& f, uint8_t* pixels);
  // The owner: no run of the frame traced ahead is handed out or copied after this.
  void Abandon(Frame& f);
  // Whether the two batches trace the same rays from the same camera, bit for bit.
  static bool SameBatch(const RayBatch& a, const RayBatch& b);
  // Traces runs of `f` from its counter into `own` until none is left (true) or `stop`
  // says so (false).
  bool TraceShare(Frame& f, std::vector<uint8_t>& own, StopAsk stop, int worker);
  // Traces again a run of `f` whose thread is late with it; false when none is late.
  bool TraceLateRun(Frame& f, std::vector<uint8_t>& own);
  // Gives the frame the run just traced into `own`, unless another thread did first.
  void Deliver(Frame& f, const uint8_t* own, RayRun run, bool owners);
  // The owner: waits for the frame's last runs, tracing again those that are late.
  void FinishFrame(Frame& f);
  // The owner, waiting for the last runs of `f`: traces runs of the frame ahead until they
  // are finished; false when it took none.
  bool HelpAhead(const Frame& f);
  // The owner, told to stop: no run is given to the frame after this.
  void CloseFrame(Frame& f);

  const int fRaysPerRun;
  int fHelpers = 0;  // workers that trace a frame together

  // The frames: slots that the owner fills and the workers join; two more than there are
  // workers, so that one besides the owner's frame is always free of them.
  std::vector<std::unique_ptr<Frame>> fFrames;
  int fLastSlot = 0;
  uint64_t fFrameCount = 0;
  // The newest frame: its number (above 16 bits) and slot (the low 16 bits).
  std::atomic<uint64_t> fCurrent{0};
  // The frame traced ahead, in fAside, while the owner has it; in fPending (as fCurrent
  // will hold it) until it is made the newest, or 0.
  Frame* fAhead = nullptr;
  std::atomic<uint64_t> fPending{0};
  std::unique_ptr<uint8_t[]> fAside;
  std::vector<uint8_t> fOwn;  // the owner's buffer

  // The time between the end of one frame and the start of the next, nanoseconds, and
  // the time a run takes the owner, learned from the recent ones. Written by the owner as
  // it goes, apart from what the workers read at each run.
  alignas(64) std::atomic<int64_t> fGap{0};
  std::atomic<int64_t> fRunNanos{0};
  int64_t fLastEnd = 0;

  alignas(64) std::atomic<bool> fEnding{false};  // the workers are to end
  std::atomic<int> fSpinning{0};     // workers spinning for the next frame
  Sleepers fGiven;                   // workers sleep here for a frame or the end
  std::atomic<int> fHeld{-1};
  std::atomic<int64_t> fHolds{0};
  std::vector<std::thread> fWorkers;
};

}  // namespace lumvex
