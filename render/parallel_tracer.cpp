#include "parallel_tracer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/cpus.h"
#include "lateness.h"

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

constexpr int64_t kSpinNanos =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kSpinBeforeSleep).count();

// A run is late once its thread has had it for kLateTimes as long as runs take, and this
// much more.
constexpr int64_t kLateNanos = 20'000;

// The parts of Frame::users: the frame's number (its low 32 bits) and the workers in it.
constexpr uint64_t kInFrame = 0xffffffff;
constexpr uint64_t FrameBits(uint64_t frame) { return (frame & 0xffffffff) << 32; }

// The parts of ParallelTracer::fCurrent.
constexpr uint64_t kSlotBits = 0xffff;
constexpr uint64_t FrameOf(uint64_t current) { return current >> 16; }

// What has become of a run of a frame: copied into the frame's pixels, or into the tracer's
// buffer for a frame traced ahead, from which the owner copies it once it takes the frame.
enum RunState : int { kUnclaimed, kCopying, kCopied, kCopiedAside };

}  // namespace

// One frame's slot. The owner fills it while no worker is in it; the workers in it read
// its batch until they leave, also after the frame is over. What the threads write for
// each run (the counter, the runs left, a run's state) has a cache line of its own, so
// that those writes do not take from the other threads the lines they only read.
struct ParallelTracer::Frame {
  struct alignas(64) Run {
    std::atomic<int> state{kUnclaimed};
    std::atomic<int64_t> takenAt{0};  // when the counter gave it out; 0 before
    std::atomic<int> retraces{0};     // threads that took it again
  };

  alignas(64) std::atomic<uint64_t> users{0};
  uint64_t id = 0;  // its value of fCurrent: number and slot
  RayBatch batch;
  CameraBasis basis;
  std::atomic<uint8_t*> pixels{nullptr};
  alignas(64) std::atomic<int> nextRay{0};
  alignas(64) std::atomic<int> left{0};  // runs not yet copied into the pixels
  int runs = 0;
  int capacity = 0;
  std::unique_ptr<Run[]> run;

  RayRun RunAt(int index, int raysPerRun) const {
    return {index * raysPerRun, std::min((index + 1) * raysPerRun, batch.count)};
  }

  // The next run from the counter, marked with when it was given out; empty once every
  // run is. Sequentially consistent, as the owner's look at the counter once it has a
  // frame to trace ahead: one of the two sees the other (Publish()).
  RayRun TakeRun(int raysPerRun) {
    const int first = nextRay.fetch_add(raysPerRun);
    if (first >= batch.count) return {};
    run[first / raysPerRun].takenAt.store(NowNanos(), std::memory_order_relaxed);
    return RunAt(first / raysPerRun, raysPerRun);
  }
};

// The runs of a frame's counter for one thread, and where that thread's finished runs go.
class ParallelTracer::Share final : public RayRuns {
 public:
  Share(ParallelTracer& tracer, Frame& f, const uint8_t* own, StopAsk stop, int worker)
      : fTracer(tracer), fFrame(f), fOwn(own), fStop(stop), fWorker(worker) {}

  RayRun Take() override {
    if (fStop()) {
      fStopped = true;
      fFrame.nextRay.store(fFrame.batch.count, std::memory_order_relaxed);
      return {};
    }
    // Workers that are to end take no more runs, also of a frame traced ahead.
    if (fWorker >= 0 && fTracer.fEnding.load(std::memory_order_relaxed)) return {};
    const RayRun run = fFrame.TakeRun(fTracer.fRaysPerRun);
    if (run.first == run.end) {
      // Every run is handed out: the threads with none left go on to the next frame.
      fTracer.Publish(fFrame);
      return {};
    }
    if (fWorker >= 0 && fTracer.fHeld.load(std::memory_order_relaxed) == fWorker) Hold();
    return run;
  }

  void Finished(RayRun run) override { fTracer.Deliver(fFrame, fOwn, run, fWorker < 0); }

  bool fStopped = false;

 private:
  void Hold() {
    fTracer.fHolds.fetch_add(1);
    while (fTracer.fHeld.load() == fWorker) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  ParallelTracer& fTracer;
  Frame& fFrame;
  const uint8_t* fOwn;
  StopAsk fStop;
  int fWorker;  // -1 for the owner
};

template <typename Ready>
void Sleepers::Sleep(Ready ready) {
  std::unique_lock guard(fMutex);
  // Counted before ready() is looked at again, and Wake() looks at the count after making
  // it true: one of the two sees the other.
  fAsleep.fetch_add(1);
  fChanged.wait(guard, ready);
  fAsleep.fetch_sub(1);
}

void Sleepers::Wake(int count) {
  if (count == 0 || fAsleep.load() == 0) return;
  // Under the mutex: a sleeper between its count and its wait holds it.
  std::lock_guard guard(fMutex);
  if (count < 0) {
    fChanged.notify_all();
    return;
  }
  for (int i = 0; i < count; ++i) fChanged.notify_one();
}

ParallelTracer::ParallelTracer(int threads, int raysPerRun, int cpus)
    : fRaysPerRun(std::max(raysPerRun, 1)) {
  const int workers = std::max(threads, 1) - 1;
  fHelpers = std::clamp((cpus > 0 ? cpus : ThreadsForEveryCpu()) - 1, 0, workers);
  // One slot more than there are workers, and one for the frame traced ahead.
  for (int i = 0; i <= workers + 1; ++i) fFrames.push_back(std::make_unique<Frame>());
  if (workers > 0) fAside = std::make_unique<uint8_t[]>(kFrameBytes);
  fWorkers.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) fWorkers.emplace_back([this, i] { Work(i); });
}

ParallelTracer::~ParallelTracer() {
  fEnding.store(true);
  fGiven.Wake(-1);
  for (std::thread& worker : fWorkers) worker.join();
}

void ParallelTracer::Work(int index) {
  std::vector<uint8_t> own;
  for (uint64_t seen = 0;;) {
    WaitForFrame(seen);
    if (fEnding.load()) return;
    Frame* f = Join(seen);
    if (f == nullptr) continue;
    if (own.size() < 4 * static_cast<size_t>(f->batch.count)) own.resize(4 * f->batch.count);
    TraceShare(*f, own, {}, index);
    while (f->left.load() > 0 && !fEnding.load(std::memory_order_relaxed) && TraceLateRun(*f, own)) {
    }
    f->users.fetch_sub(1);
  }
}

void ParallelTracer::WaitForFrame(uint64_t seen) {
  const auto given = [&] { return fEnding.load() || FrameOf(fCurrent.load()) != seen; };
  // Spinning takes a core from the threads that trace; it pays only where the next frame
  // comes within the spin, and only for as many workers as trace a frame.
  if (fGap.load(std::memory_order_relaxed) <= kSpinNanos) {
    if (fSpinning.fetch_add(1) < fHelpers) {
      const int64_t until = NowNanos() + kSpinNanos;
      for (int i = 1; !given(); ++i) {
        if (i % 64 == 0 && NowNanos() > until) break;
        Pause();
      }
    }
    // No longer counted as spinning before it looks again: a frame given after that look
    // finds it asleep and wakes it.
    fSpinning.fetch_sub(1);
    if (given()) return;
  }
  fGiven.Sleep(given);
}

ParallelTracer::Frame* ParallelTracer::Join(uint64_t& seen) {
  const uint64_t current = fCurrent.load();
  seen = FrameOf(current);
  Frame& f = *fFrames[current & kSlotBits];
  uint64_t users = f.users.load();
  do {
    if ((users & ~kInFrame) != FrameBits(seen)) return nullptr;
  } while (!f.users.compare_exchange_weak(users, users + 1));
  return &f;
}

ParallelTracer::Frame& ParallelTracer::Claim(const RayBatch& batch, uint8_t* pixels, const Frame* busy) {
  const uint64_t frame = ++fFrameCount;
  const int slots = static_cast<int>(fFrames.size());
  for (int i = 0;; i = (i + 1) % slots) {
    const int index = (fLastSlot + i) % slots;
    Frame& f = *fFrames[index];
    if (&f == busy) continue;
    uint64_t users = f.users.load();
    // A worker that joins the slot now sees the new number and leaves it alone.
    if ((users & kInFrame) == 0 && f.users.compare_exchange_strong(users, FrameBits(frame))) {
      fLastSlot = index;
      f.id = frame << 16 | static_cast<uint64_t>(index);
      Fill(f, batch, pixels);
      return f;
    }
  }
}

void ParallelTracer::Fill(Frame& f, const RayBatch& batch, uint8_t* pixels) {
  f.batch = batch;
  if (batch.basis != nullptr) {
    f.basis = *batch.basis;
    f.batch.basis = &f.basis;
  }
  f.pixels.store(pixels, std::memory_order_relaxed);
  f.runs = (batch.count + fRaysPerRun - 1) / fRaysPerRun;
  if (f.runs > f.capacity) {
    f.run = std::make_unique<Frame::Run[]>(static_cast<size_t>(f.runs));
    f.capacity = f.runs;
  }
  for (int r = 0; r < f.runs; ++r) {
    f.run[r].state.store(kUnclaimed, std::memory_order_relaxed);
    f.run[r].takenAt.store(0, std::memory_order_relaxed);
    f.run[r].retraces.store(0, std::memory_order_relaxed);
  }
  f.nextRay.store(0, std::memory_order_relaxed);
  f.left.store(f.runs, std::memory_order_relaxed);
}

void ParallelTracer::Publish(const Frame& from) {
  const uint64_t next = fPending.load();
  if (next == 0 || FrameOf(next) != FrameOf(from.id) + 1) return;
  uint64_t current = from.id;
  if (!fCurrent.compare_exchange_strong(current, next)) return;
  // The workers still in the frame before go on to this one, as do those spinning.
  const auto in = static_cast<int>(from.users.load() & kInFrame);
  fGiven.Wake(std::max(fHelpers - in - fSpinning.load(), 0));
}

void ParallelTracer::TraceAhead(const RayBatch& next, const Frame& current) {
  if (next.count > kFramePixels) return;
  Frame& f = Claim(next, fAside.get(), &current);
  fAhead = &f;
  fPending.store(f.id);
  // The threads in the current frame publish it once they find its runs all handed out;
  // where that was before the pending store, none saw it, and the owner does.
  if (current.nextRay.load() >= current.batch.count) Publish(current);
}

void ParallelTracer::Adopt(Frame& f, uint8_t* pixels) {
  // A run whose copy starts after this store goes straight into `pixels` (its thread loads
  // the pointer after it claims the run, and the owner looks at the claim after the store).
  f.pixels.store(pixels);
  for (int r = 0; r < f.runs; ++r) {
    int state = f.run[r].state.load();
    for (; state == kCopying; state = f.run[r].state.load()) Pause();
    if (state != kCopiedAside) continue;
    const RayRun run = f.RunAt(r, fRaysPerRun);
    const size_t at = 4 * static_cast<size_t>(run.first);
    std::memcpy(pixels + at, fAside.get() + at, 4 * static_cast<size_t>(run.end - run.first));
  }
  // The frame is the newest already: the frame before it was traced whole, so the owner's
  // last look at that frame's counter found its runs all handed out and published it, if
  // no other thread did before.
}

void ParallelTracer::Abandon(Frame& f) {
  fPending.store(0);
  f.nextRay.store(f.batch.count);
  CloseFrame(f);
}

bool ParallelTracer::SameBatch(const RayBatch& a, const RayBatch& b) {
  const auto same = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  if ((a.basis == nullptr) != (b.basis == nullptr)) return false;
  if (a.basis != nullptr && !same(*a.basis, *b.basis)) return false;
  return a.directions == b.directions && a.count == b.count && same(a.cameraPos, b.cameraPos) &&
         same(a.cameraCell, b.cameraCell) && same(a.shellRadius, b.shellRadius);
}

bool ParallelTracer::TraceShare(Frame& f, std::vector<uint8_t>& own, StopAsk stop, int worker) {
  Share share(*this, f, own.data(), stop, worker);
  TraceRuns(f.batch, own.data(), share);
  return !share.fStopped;
}

bool ParallelTracer::TraceLateRun(Frame& f, std::vector<uint8_t>& own) {
  const int64_t now = NowNanos();
  const int64_t late = LateAfter(fRunNanos.load(std::memory_order_relaxed), kLateNanos);
  int chosen = -1;
  for (int r = 0; r < f.runs; ++r) {
    const Frame::Run& run = f.run[r];
    const int64_t taken = run.takenAt.load(std::memory_order_relaxed);
    if (run.state.load() != kUnclaimed || taken == 0 || now - taken < late) continue;
    if (chosen < 0 || run.retraces.load(std::memory_order_relaxed) <
                          f.run[chosen].retraces.load(std::memory_order_relaxed)) {
      chosen = r;
    }
  }
  if (chosen < 0) return false;
  f.run[chosen].retraces.fetch_add(1, std::memory_order_relaxed);
  // The run alone, as the counter gave it.
  class Again final : public RayRuns {
   public:
    Again(ParallelTracer& tracer, Frame& f, const uint8_t* own, RayRun run)
        : fTracer(tracer), fFrame(f), fOwn(own), fRun(run) {}
    RayRun Take() override { return std::exchange(fRun, RayRun{}); }
    void Finished(RayRun run) override { fTracer.Deliver(fFrame, fOwn, run, false); }

   private:
    ParallelTracer& fTracer;
    Frame& fFrame;
    const uint8_t* fOwn;
    RayRun fRun;
  } again(*this, f, own.data(), f.RunAt(chosen, fRaysPerRun));
  TraceRuns(f.batch, own.data(), again);
  return true;
}

void ParallelTracer::Deliver(Frame& f, const uint8_t* own, RayRun run, bool owners) {
  Frame::Run& r = f.run[run.first / fRaysPerRun];
  if (owners) {
    // The owner's runs are never late, so their times are those of runs that ran.
    const int64_t took = NowNanos() - r.takenAt.load(std::memory_order_relaxed);
    const int64_t mean = fRunNanos.load(std::memory_order_relaxed);
    fRunNanos.store(LearnUsual(mean, took), std::memory_order_relaxed);
  }
  int unclaimed = kUnclaimed;
  if (!r.state.compare_exchange_strong(unclaimed, kCopying)) return;
  uint8_t* to = f.pixels.load();
  const size_t at = 4 * static_cast<size_t>(run.first);
  std::memcpy(to + at, own + at, 4 * static_cast<size_t>(run.end - run.first));
  r.state.store(to == fAside.get() ? kCopiedAside : kCopied);
  f.left.fetch_sub(1);
}

void ParallelTracer::FinishFrame(Frame& f) {
  // Spinning, never yielding: a yield would give the core to another process's thread for
  // as long as the scheduler likes, where the wait is for microseconds.
  while (f.left.load() > 0) {
    if (!TraceLateRun(f, fOwn) && !HelpAhead(f)) Pause();
  }
}

bool ParallelTracer::HelpAhead(const Frame& f) {
  if (fAhead == nullptr || fCurrent.load() != fAhead->id) return false;
  // Runs of the frame ahead until the other threads have finished `f`.
  class Help final : public RayRuns {
   public:
    Help(ParallelTracer& tracer, Frame& ahead, const Frame& f)
        : fTracer(tracer), fAhead(ahead), fFrame(f) {}
    RayRun Take() override {
      if (fFrame.left.load() == 0) return {};
      const RayRun run = fAhead.TakeRun(fTracer.fRaysPerRun);
      if (run.first != run.end) ++fTaken;
      return run;
    }
    void Finished(RayRun run) override { fTracer.Deliver(fAhead, fTracer.fOwn.data(), run, true); }
    int fTaken = 0;

   private:
    ParallelTracer& fTracer;
    Frame& fAhead;
    const Frame& fFrame;
  } help(*this, *fAhead, f);
  TraceRuns(fAhead->batch, fOwn.data(), help);
  return help.fTaken > 0;
}

void ParallelTracer::CloseFrame(Frame& f) {
  for (int r = 0; r < f.runs; ++r) {
    int state = kUnclaimed;
    if (f.run[r].state.compare_exchange_strong(state, kCopied)) continue;
    while (f.run[r].state.load() == kCopying) Pause();
  }
}

bool ParallelTracer::Trace(const RayBatch& batch, uint8_t* pixels, StopAsk stop,
                           const RayBatch* next) {
  const int64_t start = NowNanos();
  if (fLastEnd != 0) fGap.store(start - fLastEnd, std::memory_order_relaxed);
  Frame* f = std::exchange(fAhead, nullptr);
  if (f != nullptr && SameBatch(f->batch, batch)) {
    Adopt(*f, pixels);
  } else {
    if (f != nullptr) Abandon(*f);
    // No worker is in the slot, so none reads it while it changes; the frame's number in
    // fCurrent, stored after, publishes it to the workers that join it.
    f = &Claim(batch, pixels, nullptr);
    fCurrent.store(f->id);
    // The spinning workers see the frame themselves.
    if (fHelpers > 0) fGiven.Wake(std::max(fHelpers - fSpinning.load(), 0));
  }
  // Also the runs of the frame ahead that the owner traces while it waits (HelpAhead()).
  const int most = std::max(batch.count, next != nullptr ? next->count : 0);
  if (fOwn.size() < 4 * static_cast<size_t>(most)) fOwn.resize(4 * static_cast<size_t>(most));
  if (next != nullptr && fHelpers > 0) TraceAhead(*next, *f);
  const bool whole = TraceShare(*f, fOwn, stop, -1);
  if (whole) {
    FinishFrame(*f);
  } else {
    CloseFrame(*f);
    if (fAhead != nullptr) Abandon(*std::exchange(fAhead, nullptr));
  }
  fLastEnd = NowNanos();
  return whole;
}

bool ParallelTracer::RenderFrame(const CameraState& s, uint8_t* pixels, StopAsk stop,
                                 const CameraState* next) {
  const CameraBasis basis = s.Basis();
  if (next == nullptr) return Trace(FrameBatch(s, basis), pixels, stop);
  const CameraBasis nextBasis = next->Basis();
  const RayBatch ahead = FrameBatch(*next, nextBasis);
  return Trace(FrameBatch(s, basis), pixels, stop, &ahead);
}

}  // namespace lumvex
