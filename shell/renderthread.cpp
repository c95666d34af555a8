#include "renderthread.h"

#include <OS.h>
#include <Window.h>

#include <atomic>
#include <chrono>

#include "fbview.h"
#include "framelog.h"
#include "frameloop.h"
#include "kit/threads.h"

namespace {

// Counted where the frame is presented, so that the frame loop stays free of window code.
// A frame that the window's end interrupts (a kill point inside Paint()) is not finished.
std::atomic<int64> gFramesFinished{0};
std::atomic<int64> gFrozenFrames{-1};

// The frame loop's window: the view, its window's title and the kit's clock. Every call
// is a kill point of the kit, so a killed render thread leaves at its next one.
class ViewTarget final : public lumvex::FrameTarget {
 public:
  using Clock = std::chrono::steady_clock;

  ViewTarget(FBView* view, lumvex::FrameRecorder* recorder) : fView(view), fRecorder(recorder) {}

  int64_t Now() override {
    // The loop's first call is its start sample: where the first frame's tracing starts.
    if (fRecorder != nullptr && fLastEnd == Clock::time_point{}) fLastEnd = Clock::now();
    return system_time();
  }
  void SetTitle(const char* text) override { fView->Window()->SetTitle(text); }
  void Present() override {
    if (fRecorder == nullptr) {
      fView->Paint();
      gFramesFinished.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // A frame's tracing runs from the hand-over before to here; the camera's step and the
    // title in between take microseconds.
    const Clock::time_point traced = Clock::now();
    fView->Paint();
    const Clock::time_point end = Clock::now();
    const auto frame =
        static_cast<uint64_t>(gFramesFinished.fetch_add(1, std::memory_order_relaxed) + 1);
    fRecorder->Rendered({frame, fLastEnd, traced, fView->LockedAt(), end});
    fLastEnd = end;
  }
  // A killed thread leaves at its next kit call, which comes once the frame is left.
  bool Ending() override { return lumvex::kit::Killed(); }

 private:
  FBView* fView;
  lumvex::FrameRecorder* fRecorder;
  Clock::time_point fLastEnd{};
};

}  // namespace

int64 FramesFinished() {
  const int64 frozen = gFrozenFrames.load();
  return frozen >= 0 ? frozen : gFramesFinished.load(std::memory_order_relaxed);
}

void FreezeFramesFinished() {
  int64 none = -1;
  gFrozenFrames.compare_exchange_strong(none, gFramesFinished.load());
}

int32 renderer(void* data) {
  // Made before the thread, which orders it before these reads.
  const RenderJob& job = *static_cast<const RenderJob*>(data);
  FBView* view = job.view;
  // Only a run that logs its frames times the window's lock.
  if (job.settings.recorder != nullptr) view->TimeLocks();
  ViewTarget target(view, job.settings.recorder);
  // The loop owns the tracing workers: they are joined as the thread unwinds out of it.
  lumvex::FrameLoop loop(view->GetBuffer(), target, job.settings.tracingThreads);
  loop.Run();
}
