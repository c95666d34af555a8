#include "renderthread.h"

#include <OS.h>
#include <Window.h>

#include "fbview.h"
#include "frameloop.h"

namespace {

// The frame loop's window: the view, its window's title and the kit's clock. Every call
// is a kill point of the kit, so a killed render thread leaves at its next one.
class ViewTarget final : public lumvex::FrameTarget {
 public:
  explicit ViewTarget(FBView* view) : fView(view) {}

  int64_t Now() override { return system_time(); }
  void SetTitle(const char* text) override { fView->Window()->SetTitle(text); }
  void Present() override { fView->Paint(); }

 private:
  FBView* fView;
};

}  // namespace

int32 renderer(void* data) {
  FBView* view = static_cast<FBView*>(data);
  ViewTarget target(view);
  lumvex::FrameLoop loop(view->GetBuffer(), target);
  loop.Run();
}
