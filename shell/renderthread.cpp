#include "renderthread.h"

#include <OS.h>
#include <Window.h>

#include <atomic>

#include "fbview.h"
#include "frameloop.h"
#include "kit/threads.h"

namespace {

// Counted where the frame is presented, so that the frame loop stays free of window code.
// A frame that the window's end interrupts (a kill point inside Paint()) is not finished.
std::atomic<int64> gFramesFinished{0};

// Set before the render thread is made, which orders it before the thread's read.
int gTracingThreads = 1;

// The frame loop's window: the view, its window's title and the kit's clock. Every call
// is a kill point of the kit, so a killed render thread leaves at its next one.
class ViewTarget final : public lumvex::FrameTarget {
 public:
  explicit ViewTarget(FBView* view) : fView(view) {}

  int64_t Now() override { return system_time(); }
  void SetTitle(const char* text) override { fView->Window()->SetTitle(text); }
  void Present() override {
    fView->Paint();
    gFramesFinished.fetch_add(1, std::memory_order_relaxed);
  }
  // A killed thread leaves at its next kit call, which comes once the frame is left.
  bool Ending() override { return lumvex::kit::Killed(); }

 private:
  FBView* fView;
};

}  // namespace

void SetTracingThreads(int threads) { gTracingThreads = threads; }

int64 FramesFinished() { return gFramesFinished.load(std::memory_order_relaxed); }

int32 renderer(void* data) {
  FBView* view = static_cast<FBView*>(data);
  ViewTarget target(view);
  // The loop owns the tracing workers: they are joined as the thread unwinds out of it.
  lumvex::FrameLoop loop(view->GetBuffer(), target, gTracingThreads);
  loop.Run();
}
