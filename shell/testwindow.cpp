#include "testwindow.h"

#include <Application.h>

#include "fbview.h"
#include "report.h"
#include "runfiles.h"

TestWindow::TestWindow(BRect frame, const char* title, lumvex::RateReport* report,
                       lumvex::RunFiles* files, const RenderSettings& settings)
    : BWindow(frame, title, B_TITLED_WINDOW_LOOK, B_NORMAL_WINDOW_FEEL, 0, B_CURRENT_WORKSPACE),
      fReport(report),
      fFiles(files) {
  fView = new FBView(Bounds(), 200, 100);
  AddChild(fView, NULL);
  fJob = {fView, settings};
  fRendererThread = spawn_thread(renderer, "renderer_thread", B_REAL_TIME_DISPLAY_PRIORITY, &fJob);
  resume_thread(fRendererThread);
}

TestWindow::~TestWindow() {
  kill_thread(fRendererThread);
  // Nothing may draw through the view once the base destructor deletes it. The render
  // thread leaves at its next kit call, even one waiting for this window's lock, which
  // this thread holds, so the wait ends.
  wait_for_thread(fRendererThread, NULL);
  // The frames still on their way are counted as pending now, so that the figures add up
  // to the frames the render thread finished.
  EndPresentation();
  if (fReport != nullptr) {
    fReport->WindowEnded(Bounds().IntegerWidth() + 1, Bounds().IntegerHeight() + 1,
                         Presentation());
  }
  if (fFiles != nullptr) fFiles->WindowEnded(Presentation());
}

void TestWindow::MessageReceived(BMessage* message) { BWindow::MessageReceived(message); }

bool TestWindow::QuitRequested() {
  be_app->PostMessage(B_QUIT_REQUESTED);
  return true;
}
