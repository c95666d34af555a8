#include "framepipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/fatalsignals.h"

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

}  // namespace

// Workers take frames in order from a ring of slots that the main thread fills; the main
// thread writes each slot's frame in order once it is made and then fills the slot again.
// Frame j of the run lives in slot j % size.
class FramePipeline {
 public:
  FramePipeline(const FrameRun& run, int slots, const MakeFrameFn& make)
      : fRun(run), fMake(make), fSlots(static_cast<size_t>(slots)) {}
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;
  // Main thread. Asks the workers to stop once the frame each is making is made, and
  // joins them.
  ~FramePipeline();

  // Main thread, once. The workers that could be started, up to `workers`.
  int Start(int workers);
  // Main thread, after Start. Queues and writes the frames; false when a write failed.
  bool Run(CameraState& state, const WriteFrameFn& write);

 private:
  enum class SlotState { Free, Queued, Making, Made };
  struct Slot {
    SlotState state = SlotState::Free;
    CameraState camera;
    MadeFrame made;
  };
  // The workers' lives: they take frames while Working, and end when Stopping.
  enum class Phase { Working, Stopping };

  void Work();
  Slot& SlotOf(int64_t job) { return fSlots[static_cast<size_t>(job) % fSlots.size()]; }
  // Caller holds fMutex. Advances the camera into every free slot the ring has.
  void QueueAll(CameraState& state);

  const FrameRun fRun;
  const MakeFrameFn& fMake;
  std::vector<std::thread> fWorkers;

  std::mutex fMutex;
  std::condition_variable fQueuedOne;  // a worker waits for a frame to make
  std::condition_variable fMadeNext;   // the main thread waits for the next to write
  Phase fPhase = Phase::Working;
  std::vector<Slot> fSlots;
  int64_t fQueued = 0;   // frames of the run given to the ring
  int64_t fTaken = 0;    // of those, taken by a worker
  int64_t fWritten = 0;  // and written
};

int FramePipeline::Start(int workers) {
  // A signal's handler must run on the thread whose outputs it knows of.
  const SignalsHeld held;
  for (int i = 0; i < workers; ++i) {
    try {
      fWorkers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // The system has no more threads to give: those started make every frame.
      break;
    }
  }
  return static_cast<int>(fWorkers.size());
}

FramePipeline::~FramePipeline() {
  {
    const std::lock_guard lock(fMutex);
    fPhase = Phase::Stopping;
  }
  fQueuedOne.notify_all();
  for (std::thread& worker : fWorkers) worker.join();
}

void FramePipeline::Work() {
  std::unique_lock lock(fMutex);
  for (;;) {
    fQueuedOne.wait(lock, [&] { return fPhase == Phase::Stopping || fTaken < fQueued; });
    if (fPhase == Phase::Stopping) return;
    const int64_t job = fTaken++;
    Slot& slot = SlotOf(job);
    slot.state = SlotState::Making;
    // The slot is this worker's alone until it is marked made.
    lock.unlock();
    MadeFrame made = fMake(fRun.first + job, slot.camera);
    lock.lock();
    slot.made = std::move(made);
    slot.state = SlotState::Made;
    if (job == fWritten) fMadeNext.notify_one();
  }
}

void FramePipeline::QueueAll(CameraState& state) {
  const int64_t ring = static_cast<int64_t>(fSlots.size());
  const int64_t before = fQueued;
  for (; fQueued < fRun.count && fQueued - fWritten < ring; ++fQueued) {
    state.Advance();
    Slot& slot = SlotOf(fQueued);
    slot.camera = state;
    slot.state = SlotState::Queued;
  }
  if (fQueued - before == 1) fQueuedOne.notify_one();
  if (fQueued - before > 1) fQueuedOne.notify_all();
}

bool FramePipeline::Run(CameraState& state, const WriteFrameFn& write) {
  std::unique_lock lock(fMutex);
  while (fWritten < fRun.count) {
    QueueAll(state);
    Slot& slot = SlotOf(fWritten);
    fMadeNext.wait(lock, [&] { return slot.state == SlotState::Made; });
    MadeFrame made = std::move(slot.made);
    slot.state = SlotState::Free;
    lock.unlock();
    const bool written = write(fRun.first + fWritten, made);
    lock.lock();
    if (!written) {
      // Nothing more is written: the workers need make nothing more.
      fPhase = Phase::Stopping;
      fQueuedOne.notify_all();
      return false;
    }
    ++fWritten;
  }
  return true;
}

FrameMaker::FrameMaker(const FrameRun& run, MakeFrameFn make) : fRun(run), fMake(std::move(make)) {
  const size_t byMemory = std::max<size_t>(2, kMostHeldBytes / std::max<size_t>(run.frameBytes, 1));
  const int64_t slots = std::min<int64_t>(
      {int64_t{kFramesPerWorker} * run.threads, static_cast<int64_t>(byMemory), run.count});
  // More workers than frames, or than frames that may be held, would only wait.
  const int workers = static_cast<int>(std::min<int64_t>(run.threads, slots));
  if (workers <= 1) return;
  fPipeline = std::make_unique<FramePipeline>(fRun, static_cast<int>(slots), fMake);
  if (fPipeline->Start(workers) == 0) fPipeline.reset();
}

FrameMaker::~FrameMaker() = default;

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
