// The program's one window: the frame-buffer view over all of it, and the render thread
// drawing into the view.
#pragma once

#include <OS.h>
#include <Window.h>

#include "renderthread.h"

namespace lumvex {
class RateReport;
class RunFiles;
}  // namespace lumvex

class TestWindow : public BWindow {
 public:
  // The main thread. Creates the view and starts the render thread with `settings`. A
  // `report` and the run's `files` are told of the window's end.
  TestWindow(BRect frame, const char* title, lumvex::RateReport* report = nullptr,
             lumvex::RunFiles* files = nullptr, const RenderSettings& settings = {});
  // The window's thread. Ends the render thread and waits for it, then tells the report
  // what the display showed and the content area's size.
  ~TestWindow() override;

  // The window's thread.
  void MessageReceived(BMessage* message) override;
  // The window's thread. Asks the application to quit, and agrees to close.
  bool QuitRequested() override;

 private:
  FBView* fView;
  // The render thread's, as long as it runs.
  RenderJob fJob;
  thread_id fRendererThread;
  lumvex::RateReport* fReport;
  lumvex::RunFiles* fFiles;
};
