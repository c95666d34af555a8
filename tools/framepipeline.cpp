#include "framepipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/fatalsignals.h"
#include "lateness.h"

namespace lumvex {
namespace {

// The most memory that the frames held at once may take, where their size and not the
// number of threads bounds them (large --size pictures).
constexpr size_t kMostHeldBytes = size_t{1} << 30;
// Frames held for each worker: its own, and enough made ahead of the writer that the
// others keep busy while one frame takes several times the usual time, hard to trace or
// its worker held up by the system for a few milliseconds. (4 a worker lost 5 to 10 per
// cent of the rate with another program on one of the cores.)
constexpr int kFramesPerWorker = 8;

constexpr int64_t Nanos(std::chrono::nanoseconds t) { return t.count(); }

}  // namespace

// Workers take frames in order from a ring of slots that the main thread fills; the main
// thread writes each slot's frame in order once it is made and then fills the slot again.
// Frame j of the run lives in slot j % size. A worker makes its frame into a buffer of its
// own and gives it to the slot only if the slot still waits for that frame: where the
// writer made it again meanwhile, the slot has moved on, and the worker's copy is dropped.
class FramePipeline : public std::enable_shared_from_this<FramePipeline> {
 public:
  FramePipeline(const FrameRun& run, int slots, MakeFrameFn make)
      : fRun(run), fMake(std::move(make)), fSlots(static_cast<size_t>(slots)) {}
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // Main thread, once. The workers that could be started, up to `workers`.
  int Start(int workers);
  // Main thread, after Start. Queues and writes the frames; false when a write failed.
  bool Run(CameraState& state, const WriteFrameFn& write);
  // Main thread, once, at the end: the workers take no more frames; those making none are
  // joined, and the others left to end once their frame is made.
  void Stop();

 private:
  enum class SlotState { Free, Queued, Making, Made };
  struct Slot {
    SlotState state = SlotState::Free;
    int64_t job = -1;  // the frame of the run it holds, counted from 0
    int64_t takenAt = 0;  // when a worker took it, NowNanos()
    CameraState camera;
    MadeFrame made;
  };
  // The workers' lives: they take frames while Working, and end when Stopping.
  enum class Phase { Working, Stopping };

  void Work(size_t index);
  Slot& SlotOf(int64_t job) { return fSlots[static_cast<size_t>(job) % fSlots.size()]; }
  // Caller holds fMutex. Advances the camera into every free slot the ring has.
  void QueueAll(CameraState& state);
  // Caller holds fMutex. The worker's frame `job` into its slot, unless the slot has moved on.
  void Deliver(int64_t job, MadeFrame& made);
  // Caller holds `lock` on fMutex. The next frame to write, from its slot or, once it is
  // late, made again on this thread, whichever is finished first.
  MadeFrame Next(std::unique_lock<std::mutex>& lock);
  // Caller holds fMutex. When the slot's frame, which the writer waits for since
  // `waitedFrom`, is late.
  int64_t LateAt(const Slot& slot, int64_t waitedFrom) const;

  const FrameRun fRun;
  const MakeFrameFn fMake;
  std::vector<std::thread> fWorkers;

  std::mutex fMutex;
  std::condition_variable fQueuedOne;  // a worker waits for a frame to make
  std::condition_variable fMadeNext;   // the main thread waits for the next to write
  Phase fPhase = Phase::Working;
  std::vector<Slot> fSlots;
  std::vector<char> fMaking;  // for each worker, whether it is making a frame
  int64_t fQueued = 0;   // frames of the run given to the ring
  int64_t fTaken = 0;    // of those, taken by a worker or by the writer
  int64_t fWritten = 0;  // and written
  int64_t fUsualNanos = 0;  // how long a worker lately took to make a frame
};

int FramePipeline::Start(int workers) {
  fWorkers.reserve(static_cast<size_t>(workers));
  fMaking.assign(static_cast<size_t>(workers), 0);
  // A signal's handler must run on the thread whose outputs it knows of.
  const SignalsHeld held;
  for (size_t i = 0; i < fMaking.size(); ++i) {
    try {
      fWorkers.emplace_back([self = shared_from_this(), i] { self->Work(i); });
    } catch (const std::system_error&) {
      // The system has no more threads to give: those started make every frame.
      break;
    }
  }
  return static_cast<int>(fWorkers.size());
}

void FramePipeline::Stop() {
  std::vector<char> making;
  {
    const std::lock_guard lock(fMutex);
    fPhase = Phase::Stopping;
    making = fMaking;
  }
  fQueuedOne.notify_all();
  // A worker making a frame now makes one that nobody waits for: it may be held for long.
  for (size_t i = 0; i < fWorkers.size(); ++i) {
    if (making[i]) {
      fWorkers[i].detach();
    } else {
      fWorkers[i].join();
    }
  }
}

void FramePipeline::Work(size_t index) {
  std::unique_lock lock(fMutex);
  for (;;) {
    fQueuedOne.wait(lock, [&] { return fPhase == Phase::Stopping || fTaken < fQueued; });
    if (fPhase == Phase::Stopping) return;
    const int64_t job = fTaken++;
    Slot& slot = SlotOf(job);
    slot.state = SlotState::Making;
    slot.takenAt = NowNanos();
    // The slot may be filled again while this worker is held, so it keeps its own camera.
    const CameraState camera = slot.camera;
    fMaking[index] = 1;
    lock.unlock();
    MadeFrame made = fMake(fRun.first + job, camera);
    lock.lock();
    fMaking[index] = 0;
    if (fPhase == Phase::Stopping) return;
    Deliver(job, made);
  }
}

void FramePipeline::Deliver(int64_t job, MadeFrame& made) {
  Slot& slot = SlotOf(job);
  if (slot.job != job || slot.state != SlotState::Making) return;
  const bool first = fUsualNanos == 0;
  fUsualNanos = LearnUsual(fUsualNanos, NowNanos() - slot.takenAt);
  slot.made = std::move(made);
  slot.state = SlotState::Made;
  // The writer waits for this frame, or for the first time that tells when one is late.
  if (job == fWritten || first) fMadeNext.notify_one();
}

void FramePipeline::QueueAll(CameraState& state) {
  const int64_t ring = static_cast<int64_t>(fSlots.size());
  const int64_t before = fQueued;
  for (; fQueued < fRun.count && fQueued - fWritten < ring; ++fQueued) {
    state.Advance();
    Slot& slot = SlotOf(fQueued);
    slot.job = fQueued;
    slot.camera = state;
    slot.state = SlotState::Queued;
  }
  if (fQueued - before == 1) fQueuedOne.notify_one();
  if (fQueued - before > 1) fQueuedOne.notify_all();
}

int64_t FramePipeline::LateAt(const Slot& slot, int64_t waitedFrom) const {
  if (fUsualNanos == 0) return waitedFrom + Nanos(kLateFirstFrame);
  const int64_t late = LateAfter(fUsualNanos, Nanos(kLateFrameMargin));
  // A frame no worker has taken is one that every worker is too late to take.
  return (slot.state == SlotState::Making ? slot.takenAt : waitedFrom) + late;
}

MadeFrame FramePipeline::Next(std::unique_lock<std::mutex>& lock) {
  Slot& slot = SlotOf(fWritten);
  const int64_t waitedFrom = NowNanos();
  for (;;) {
    if (slot.state == SlotState::Made) break;
    // Asked again at each wake: the first frame made tells how long frames take.
    const int64_t late = LateAt(slot, waitedFrom);
    if (NowNanos() < late) {
      fMadeNext.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(late)));
      continue;
    }
    // Late: made again here, as the worker makes it, whose copy is dropped if this one wins.
    if (slot.state == SlotState::Queued) {
      ++fTaken;  // jobs are taken in order, and this is the oldest
      slot.state = SlotState::Making;
      slot.takenAt = NowNanos();
    }
    const CameraState camera = slot.camera;
    lock.unlock();
    MadeFrame mine = fMake(fRun.first + fWritten, camera);
    lock.lock();
    if (slot.state == SlotState::Made) break;
    slot.state = SlotState::Free;
    return mine;
  }
  slot.state = SlotState::Free;
  return std::move(slot.made);
}

bool FramePipeline::Run(CameraState& state, const WriteFrameFn& write) {
  std::unique_lock lock(fMutex);
  while (fWritten < fRun.count) {
    QueueAll(state);
    MadeFrame made = Next(lock);
    lock.unlock();
    const bool written = write(fRun.first + fWritten, made);
    lock.lock();
    if (!written) return false;
    ++fWritten;
  }
  return true;
}

FrameMaker::FrameMaker(const FrameRun& run, MakeFrameFn make) : fRun(run), fMake(std::move(make)) {
  // Frames alive at once: those in the ring, one that each worker may still make after the
  // writer made it again, and the writer's two while it has made one again.
  const int64_t byMemory =
      static_cast<int64_t>(std::max<size_t>(2, kMostHeldBytes / std::max<size_t>(run.frameBytes, 1)));
  // More workers than frames, or than the ring holds, would only wait.
  const int workers = static_cast<int>(std::min<int64_t>({run.threads, run.count, (byMemory - 2) / 2}));
  if (workers <= 1) return;
  const int64_t slots =
      std::min<int64_t>({int64_t{kFramesPerWorker} * run.threads, byMemory - 2 - workers, run.count});
  fPipeline = std::make_shared<FramePipeline>(fRun, static_cast<int>(slots), fMake);
  if (fPipeline->Start(workers) == 0) fPipeline.reset();
}

FrameMaker::~FrameMaker() {
  if (fPipeline) fPipeline->Stop();
}

bool FrameMaker::Run(CameraState& state, const WriteFrameFn& write) {
  if (fPipeline) return fPipeline->Run(state, write);
  for (int64_t i = 0; i < fRun.count; ++i) {
    state.Advance();
    MadeFrame made = fMake(fRun.first + i, state);
    if (!write(fRun.first + i, made)) return false;
  }
  return true;
}

}  // namespace lumvex
