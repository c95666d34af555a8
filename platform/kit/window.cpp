// BWindow.
#include <Application.h>
#include <Messenger.h>
#include <View.h>
#include <Window.h>

#include <algorithm>

#include "kit/backingstore.h"
#include "kit/messages.h"

namespace {

// Window threads do ordinary interactive work: the process's own scheduling level.
constexpr int32 kWindowThreadPriority = 15;

// The least time between two titles given to the display.
constexpr bigtime_t kTitleInterval = 100000;

int32 Pixels(float extent) { return static_cast<int32>(extent) + 1; }

// The same for an extent asked for: at least one pixel (also for a negative or NaN
// extent), and no more than a window system's coordinates hold.
int32 PixelsAsked(float extent) {
  constexpr float kLargest = 32766.0f;
  return extent >= 0.0f ? Pixels(std::min(extent, kLargest)) : 1;
}

}  // namespace

namespace lumvex::kit {

// The window's side of the display: turns what the display reports into messages to the
// window. An object apart from the window, because the display thread may call it until
// DestroyWindow() in ~BWindow, by which time the window's destructors have begun
// rewriting the window's virtual table pointer.
class WindowListener final : public DisplayListener {
 public:
  WindowListener(std::shared_ptr<MessageQueue> queue, BApplication* app)
      : fQueue(std::move(queue)), fApp(app) {}

  void DisplayCloseRequested() override { fQueue->Post(BMessage(B_QUIT_REQUESTED)); }
  void DisplayResized(int32_t width, int32_t height) override {
    BMessage resized(kMsgResized);
    resized.AddInt32("width", width);
    resized.AddInt32("height", height);
    fQueue->Post(resized);
  }
  // The window ends at once; the application (which outlives every shown window) ends the
  // others and then the program.
  void DisplayLost(const std::string& why) override {
    fQueue->Post(BMessage(kMsgDisplayLost));
    fApp->WindowLost(why);
  }

 private:
  const std::shared_ptr<MessageQueue> fQueue;
  BApplication* const fApp;
};

}  // namespace lumvex::kit

BWindow::BWindow(BRect frame, const char* title, window_look, window_feel, uint32, uint32)
    : BLooper(title),
      fFrame(frame),
      fPixelsWide(Pixels(frame.Width())),
      fPixelsHigh(Pixels(frame.Height())),
      fStore(std::make_shared<lumvex::kit::BackingStore>(Pixels(frame.Width()),
                                                         Pixels(frame.Height()))),
      fTitle(title == nullptr ? "" : title) {
  if (be_app == nullptr || be_app->Display() == nullptr) return;
  fDisplay = be_app->Display();
  lumvex::kit::WindowSetup setup;
  setup.x = static_cast<int32>(frame.left);
  setup.y = static_cast<int32>(frame.top);
  setup.width = Pixels(frame.Width());
  setup.height = Pixels(frame.Height());
  setup.title = fTitle;
  setup.icon = be_app->WindowIcon();
  fStore->SetPresentMode(be_app->PresentMode());
  fListener = std::make_unique<lumvex::kit::WindowListener>(Queue(), be_app);
  fDisplayWindow = fDisplay->CreateWindow(setup, fStore, fListener.get());
}

BWindow::~BWindow() {
  std::unique_ptr<BMessageRunner> runner;
  {
    std::lock_guard guard(fTitleMutex);
    runner = std::move(fTitleRunner);
  }
  runner.reset();
  EndPresentation();
  if (fDisplay != nullptr) fDisplay->DestroyWindow(fDisplayWindow);
  for (BView* view : fChildren) delete view;
}

BRect BWindow::Bounds() const { return fFrame.OffsetToCopy(0.0f, 0.0f); }

void BWindow::ContentSize(int32* width, int32* height) const {
  *width = fPixelsWide.load();
  *height = fPixelsHigh.load();
}

void BWindow::AddChild(BView* child, BView*) {
  if (child == nullptr) return;
  fChildren.push_back(child);
  child->fWindow = this;
  child->SetLooper(this);
}

void BWindow::Show() {
  if (fThread != 0) return;
  fThread = spawn_thread(RunLoop, Name(), kWindowThreadPriority, this);
  if (fThread < 0) return;
  // The application knows the window before the display can report anything about it,
  // so that a window lost at once still holds the application's end until it has ended.
  if (be_app != nullptr) be_app->AddWindow(fThread, Queue());
  if (fDisplay != nullptr) fDisplay->ShowWindow(fDisplayWindow);
  {
    std::lock_guard guard(fTitleMutex);
    fShown = true;
    if (fTitleHeld) TickForTitlesLocked();
  }
  resume_thread(fThread);
}

void BWindow::ResizeTo(float width, float height) {
  const int32 pixelsWide = PixelsAsked(width);
  const int32 pixelsHigh = PixelsAsked(height);
  Lock();
  Resize(pixelsWide, pixelsHigh);
  Unlock();
  if (fDisplay != nullptr) fDisplay->ResizeWindow(fDisplayWindow, pixelsWide, pixelsHigh);
}

void BWindow::SetFullScreen(bool fullScreen) {
  if (fDisplay != nullptr) fDisplay->SetFullScreen(fDisplayWindow, fullScreen);
}

int32 BWindow::RunLoop(void* data) {
  BWindow* window = static_cast<BWindow*>(data);
  // Kept so that the end can be reported after the window is gone.
  const std::shared_ptr<lumvex::kit::MessageQueue> app =
      be_app == nullptr ? nullptr : be_app->Queue();
  window->Loop();
  delete window;
  if (app != nullptr) {
    BMessage ended(lumvex::kit::kMsgWindowEnded);
    ended.AddInt32("thread", lumvex::kit::CurrentThread());
    app->Post(ended);
  }
  return B_OK;
}

void BWindow::SetTitle(const char* title) {
  lumvex::kit::ExitIfKilled();
  std::lock_guard guard(fTitleMutex);
  fTitle = title == nullptr ? "" : title;
  if (fDisplay == nullptr) return;
  fTitleHeld = true;
  if (fShown) TickForTitlesLocked();
}

// The window's thread alone gives titles to the display, so they reach it in order; the
// runner's ticks space them.
void BWindow::TickForTitlesLocked() {
  if (fTitleRunner != nullptr) return;
  const BMessage due(lumvex::kit::kMsgTitleDue);
  fTitleRunner = std::make_unique<BMessageRunner>(BMessenger(this), &due, kTitleInterval);
}

void BWindow::ShowHeldTitle() {
  std::string text;
  std::unique_ptr<BMessageRunner> idle;
  {
    std::lock_guard guard(fTitleMutex);
    if (!fTitleHeld) {
      // No title came in a whole interval: the window's thread rests until one does.
      idle = std::move(fTitleRunner);
    } else {
      text = fTitle;
      fTitleHeld = false;
    }
  }
  if (idle != nullptr || fDisplay == nullptr) return;
  fDisplay->SetTitle(fDisplayWindow, text.c_str());
  ++fTitlesGiven;
  fTitleGiven = std::move(text);
}

std::string BWindow::Title() const {
  std::lock_guard guard(fTitleMutex);
  return fTitle;
}

void BWindow::DispatchMessage(BMessage* message, BHandler* handler) {
  if (message->what == lumvex::kit::kMsgDisplayLost) {
    Quit();
    return;
  }
  if (message->what == lumvex::kit::kMsgTitleDue) {
    ShowHeldTitle();
    return;
  }
  if (message->what != lumvex::kit::kMsgResized) {
    BLooper::DispatchMessage(message, handler);
    return;
  }
  int32 width = 0, height = 0;
  message->FindInt32("width", &width);
  message->FindInt32("height", &height);
  Resize(width, height);
}

void BWindow::MessageReceived(BMessage* message) { BLooper::MessageReceived(message); }

bool BWindow::QuitRequested() { return true; }

void BWindow::FrameResized(float, float) {}

void BWindow::Resize(int32 width, int32 height) {
  const float dx = static_cast<float>(width - 1) - fFrame.Width();
  const float dy = static_cast<float>(height - 1) - fFrame.Height();
  if (dx == 0.0f && dy == 0.0f) return;
  fFrame.right += dx;
  fFrame.bottom += dy;
  fPixelsWide = width;
  fPixelsHigh = height;
  fStore->Resize(width, height);
  for (BView* view : fChildren) {
    if (view->fResizingMode != B_FOLLOW_ALL_SIDES) continue;
    view->fFrame.right += dx;
    view->fFrame.bottom += dy;
  }
  FrameResized(fFrame.Width(), fFrame.Height());
}

lumvex::kit::PresentationFigures BWindow::Presentation() const { return fStore->Figures(); }

void BWindow::EndPresentation() { fStore->EndFrames(); }

void BWindow::SetFrameObserver(lumvex::kit::FrameObserver* observer) { fStore->Observe(observer); }

lumvex::kit::Image WindowAccess::Pixels(const BWindow& window) { return window.fStore->Snapshot(); }
