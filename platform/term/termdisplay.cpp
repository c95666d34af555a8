// The display in a text terminal, for machines without a graphical desktop. One thread of
// its own, the display thread, owns the terminal: it alone writes pictures and titles to
// standard output and reads the keys. The kit's threads leave requests in each window's
// slots under one mutex and wake it through a pipe, written only when nothing was pending.
//
// Display thread states: Running --~TermDisplay--> Stopping --> Ended (terminal given back)
//
// The terminal shows one window: the one shown last of those still open. While it shows
// one, the terminal is held (see TerminalMode); every open window has the terminal's size
// (up to Screen's limit), two pixel rows to a character row. Pictures follow the newest
// pixels at most 60 times a second, each of only the cells that changed, in a synchronized
// update, so that a terminal that knows the mode shows whole pictures only.
//
// The display thread never waits for the terminal to take its bytes: it writes each
// picture in as few writes as the terminal takes and sends the rest as the terminal has
// room, acting on keys, signals and requests meanwhile. A new picture waits until the
// last one is out.
//
// A picture counts as shown once the terminal has taken all of its bytes. The 60 a second
// above are the default present mode's, mailbox; fifo keeps a steady beat of 60 a second,
// and immediate starts the next picture as soon as the last is out.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/backends.h"
#include "kit/backingstore.h"
#include "kit/lost.h"
#include "kit/requests.h"
#include "term/keys.h"
#include "term/screen.h"
#include "term/ttymode.h"

namespace lumvex::kit {
namespace {

// A window in the terminal beside its requests. The display thread's own.
class TermWindow final : public DisplayWindow {
 public:
  using DisplayWindow::DisplayWindow;

  bool opened = false;
  uint64_t shownOrder = 0;  // 0 while hidden; the latest shown has the highest
  Scene scene;
  Compositor compositor;
  Image frame;  // the scene drawn at the window's size
};

TermWindow& Term(DisplayWindow* w) { return static_cast<TermWindow&>(*w); }

using Clock = std::chrono::steady_clock;

// At most this many pictures a second: more would only load the terminal. The interval
// runs from the time the last picture is out, so that a terminal (or a link) slower than
// that is not kept busy with nothing but pictures.
constexpr auto kPictureInterval = std::chrono::microseconds(1000000 / 60);
// How long a lone Escape waits for the rest of a key's sequence. Over a slow link the
// bytes of an arrow key can arrive apart; Escape is felt the same a tenth of a second late.
constexpr auto kEscapeWait = std::chrono::milliseconds(100);
// A picture's start and end: the terminal shows nothing of it until its end arrives.
constexpr char kUpdateBegin[] = "\x1b[?2026h";
constexpr char kUpdateEnd[] = "\x1b[?2026l";
// The output buffer kept between pictures; a larger one, left by pictures of a terminal
// since made smaller, goes back once the pictures need far less.
constexpr size_t kKeptOutput = size_t{1} << 20;

// The terminal failed a write: it has gone (its hang-up ends the process first, unless
// SIGHUP is ignored). Nothing is left to show the window on, and, as with a lost desktop,
// the process ends at once with one line, for a log if standard error is one.
[[noreturn]] void TerminalLost() { EndForLostDisplay({"lost the terminal"}); }

int MillisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

class TermDisplay final : public RequestDisplay {
 public:
  TermDisplay() = default;
  ~TermDisplay() override;

  bool Start(std::string* error);

  std::string Name() const override { return "terminal"; }

 private:
  std::unique_ptr<DisplayWindow> NewWindow(const WindowSetup& setup,
                                           std::shared_ptr<BackingStore> store,
                                           DisplayListener* listener) override;
  void Poke() override;
  // Display thread.
  void Main();
  bool Pass();
  void Wait();
  bool Pending() const { return fSent < fOut.size(); }
  void Send();
  void PictureOut();
  void DropOutput(FrameFate fate = FrameFate::Stale);
  void Enter();
  void Leave();
  void Suspend();
  void ReadKeys();
  void Act(term::Key key);
  void HandleNotices();
  void Resized();
  void Redraw();
  bool TakeRequests();
  void Apply(TermWindow& w);
  void ChooseShownWindow();
  bool PictureWanted() const;
  void Present();
  void TakeFrame(TermWindow& w);

  bool fStopping = false;
  int fWake[2] = {-1, -1};
  std::thread fThread;

  // The display thread's own, but for the descriptors, set before it starts.
  int fInput = -1;
  bool fInputOwned = false;
  std::unique_ptr<term::TerminalMode> fMode;
  std::vector<DisplayWindow*> fPass;
  TermWindow* fShown = nullptr;
  uint64_t fShownCount = 0;
  term::Screen fScreen;
  term::KeyReader fKeys;
  Clock::time_point fEscapeDeadline, fNextPicture;
  bool fContent = false;  // new pixels, or a screen to draw again
  bool fTitleKnown = false;
  std::string fShownTitle;
  // Bytes for the terminal, of which the first fSent are out.
  std::string fOut;
  size_t fSent = 0;
  // The picture among those bytes, whose showing is reported once they are out.
  std::shared_ptr<BackingStore> fPictureStore;
  FrameStamp fPicture;
};

// What the shown window's mode means here; the default mode's while none is shown.
const PresentPolicy& PolicyFor(const TermWindow* w) {
  return w == nullptr ? PolicyOf(kDefaultPresentMode) : w->store->Policy();
}

// When the next picture may start, once the last is out (`out`) or as one starts, at the
// pace of the shown window's mode: an interval after the last is out (mailbox); at once
// (immediate); on a steady beat, however long a picture takes to go out (fifo).
Clock::time_point NextPicture(PicturePace pace, bool out, Clock::time_point next) {
  const Clock::time_point now = Clock::now();
  switch (pace) {
    case PicturePace::AtOnce:
      return now;
    case PicturePace::Beat:
      return out ? next : NextBeat(next, kPictureInterval, now);
    case PicturePace::AfterRefresh:
      break;
  }
  return now + kPictureInterval;
}

TermDisplay::~TermDisplay() {
  {
    std::lock_guard guard(fMutex);
    fStopping = true;
    WakeLocked();
  }
  if (fThread.joinable()) fThread.join();
  // Before the pipe closes: its handlers write to it.
  fMode.reset();
  if (fInputOwned) close(fInput);
  for (const int fd : fWake) {
    if (fd >= 0) close(fd);
  }
}

bool TermDisplay::Start(std::string* error) {
  if (pipe2(fWake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("cannot start the terminal display: ") + std::strerror(errno);
    return false;
  }
  // Keys come from the terminal even when standard input is something else.
  fInput = isatty(STDIN_FILENO) ? STDIN_FILENO : open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  fInputOwned = fInput > STDIN_FILENO;
  fMode = std::make_unique<term::TerminalMode>(STDOUT_FILENO, fWake[1]);
  int32_t columns = 0, rows = 0;
  fMode->Size(&columns, &rows);
  fScreen.Reset(columns, rows);
  fThread = std::thread([this] { Main(); });
  return true;
}

std::unique_ptr<DisplayWindow> TermDisplay::NewWindow(const WindowSetup& setup,
                                                      std::shared_ptr<BackingStore> store,
                                                      DisplayListener* listener) {
  return std::make_unique<TermWindow>(setup, std::move(store), listener);
}

void TermDisplay::Poke() {
  const char byte = 'w';
  const ssize_t ignored = write(fWake[1], &byte, 1);
  static_cast<void>(ignored);
}

void TermDisplay::Main() {
  while (Pass()) {
  }
  Leave();
}

bool TermDisplay::Pass() {
  Wait();
  HandleNotices();
  if (!TakeRequests()) return false;
  for (DisplayWindow* w : fPass) Apply(Term(w));
  Present();
  return true;
}

// Sleeps until a wake-up, a key, room in the terminal for bytes on their way, the end of
// an Escape's wait or the next picture's time.
void TermDisplay::Wait() {
  int timeout = -1;
  if (fKeys.EscapePending()) timeout = MillisecondsUntil(fEscapeDeadline);
  if (PictureWanted() && !Pending()) {
    const int picture = MillisecondsUntil(fNextPicture);
    timeout = timeout < 0 ? picture : std::min(timeout, picture);
  }
  // The terminal's descriptor is polled only while bytes wait: an unused entry is
  // ignored for a negative descriptor.
  pollfd fds[3] = {
      {fWake[0], POLLIN, 0}, {fInput, POLLIN, 0}, {Pending() ? fMode->Output() : -1, POLLOUT, 0}};
  const int ready = poll(fds, 3, timeout);
  if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    char drain[64];
    while (read(fWake[0], drain, sizeof drain) > 0) {
    }
  }
  if (ready > 0 && fds[2].revents != 0) Send();
  if (ready > 0 && fInput >= 0 && fds[1].revents != 0) ReadKeys();
  if (fKeys.EscapePending() && Clock::now() >= fEscapeDeadline) {
    for (const term::Key key : fKeys.Flush()) Act(key);
  }
}

// As much of the bytes on their way as the terminal takes now.
void TermDisplay::Send() {
  if (!Pending()) return;
  const ssize_t n = fMode->Send(fOut.data() + fSent, fOut.size() - fSent);
  if (n < 0) TerminalLost();
  fSent += static_cast<size_t>(n);
  if (Pending()) return;
  PictureOut();
  fNextPicture = NextPicture(PolicyFor(fShown).pace, true, fNextPicture);
  if (fOut.capacity() > kKeptOutput && fOut.size() < fOut.capacity() / 4) {
    std::string().swap(fOut);
  }
  DropOutput();
}

// The picture among the bytes sent is out whole: shown.
void TermDisplay::PictureOut() {
  if (fPictureStore == nullptr) return;
  fPictureStore->PictureShown(fPicture, Clock::now(), PictureClock::TerminalWrites);
  fPictureStore = nullptr;
}

// What is not out yet is not sent: the terminal is being left, and the sequence that
// gives it back ends whatever a cut-off picture began. The picture's frame ends as
// `fate`: stale where the terminal is given back for good, hidden where it is only
// suspended.
void TermDisplay::DropOutput(FrameFate fate) {
  if (fPictureStore != nullptr) {
    fPictureStore->PictureDiscarded(fPicture, fate, PictureClock::TerminalWrites);
    fPictureStore = nullptr;
  }
  fOut.clear();
  fSent = 0;
}

void TermDisplay::Enter() {
  if (!fMode->Enter(fOut)) return;
  Redraw();
  Send();
}

void TermDisplay::Leave() {
  DropOutput();
  fMode->Leave();
}

void TermDisplay::Suspend() {
  DropOutput(FrameFate::Hidden);
  fMode->Suspend(fOut);
  Redraw();
  Send();
}

void TermDisplay::ReadKeys() {
  char bytes[256];
  const ssize_t n = read(fInput, bytes, sizeof bytes);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // The terminal has gone (its hang-up signal follows) or input is at its end: no
    // more keys, and nothing more to wait for on it.
    if (fInputOwned) close(fInput);
    fInput = -1;
    fInputOwned = false;
    return;
  }
  for (const term::Key key : fKeys.Feed(bytes, static_cast<size_t>(n))) Act(key);
  if (fKeys.EscapePending()) fEscapeDeadline = Clock::now() + kEscapeWait;
}

void TermDisplay::Act(term::Key key) {
  if (!fMode->Entered() || fShown == nullptr) return;
  if (key == term::Key::Suspend) {
    Suspend();
    return;
  }
  std::lock_guard guard(fMutex);
  if (fShown->listener != nullptr) fShown->listener->DisplayCloseRequested();
}

void TermDisplay::HandleNotices() {
  const uint32_t notices = term::TerminalMode::TakeNotices();
  if ((notices & term::kStopAsked) != 0 && fMode->Entered()) {
    Suspend();
  } else if ((notices & term::kContinued) != 0 && fMode->Entered()) {
    fMode->Reassert(fOut);
    Redraw();
    Send();
  }
  if ((notices & term::kResized) != 0) Resized();
}

void TermDisplay::Resized() {
  int32_t columns = 0, rows = 0;
  fMode->Size(&columns, &rows);
  if (columns == fScreen.TerminalColumns() && rows == fScreen.TerminalRows()) return;
  fScreen.Reset(columns, rows);
  fContent = true;
  std::lock_guard guard(fMutex);
  for (const auto& w : fWindows) {
    if (Term(w.get()).opened && w->listener != nullptr) {
      w->listener->DisplayResized(fScreen.Columns(), 2 * fScreen.Rows());
    }
  }
}

// Whatever the terminal shows now is unknown: every cell and the title are written anew.
void TermDisplay::Redraw() {
  fScreen.Reset(fScreen.TerminalColumns(), fScreen.TerminalRows());
  fTitleKnown = false;
  fContent = true;
}

bool TermDisplay::TakeRequests() {
  std::lock_guard guard(fMutex);
  TakeRequestsLocked(fPass);
  if (fShown != nullptr && fShown->newContent) fContent = true;
  return !fStopping;
}

void TermDisplay::Apply(TermWindow& w) {
  if (w.destroy) {
    if (fShown == &w) fShown = nullptr;
    Erase(&w);
    ChooseShownWindow();
    return;
  }
  // Every window has the terminal's size: a request for another size or for full screen
  // is answered with that size, which the window takes instead.
  if (!w.opened || w.resize || w.refill) {
    w.opened = true;
    std::lock_guard guard(fMutex);
    if (w.listener != nullptr) w.listener->DisplayResized(fScreen.Columns(), 2 * fScreen.Rows());
  }
  if (w.show && w.shownOrder == 0) {
    w.shownOrder = ++fShownCount;
    ChooseShownWindow();
  }
}

// The window shown last of those open has the terminal; with none, the terminal is given
// back.
void TermDisplay::ChooseShownWindow() {
  TermWindow* latest = nullptr;
  {
    // fPass may hold windows destroyed earlier in this pass; fWindows holds none.
    std::lock_guard guard(fMutex);
    for (const auto& p : fWindows) {
      TermWindow& w = Term(p.get());
      if (w.destroy || w.shownOrder == 0) continue;
      if (latest == nullptr || w.shownOrder > latest->shownOrder) latest = &w;
    }
  }
  if (latest == fShown) return;
  fShown = latest;
  if (fShown == nullptr) {
    Leave();
    return;
  }
  if (!fMode->Entered()) Enter();
  fContent = true;
  fTitleKnown = false;
  // Mailbox takes the newest frame now. The modes that show every frame leave it to the
  // take of the picture that shows it: taken now, it would let the drawing thread hand
  // over the next, which would replace it unshown.
  if (!PolicyFor(fShown).showsEveryFrame) TakeFrame(*fShown);
}

bool TermDisplay::PictureWanted() const {
  return fShown != nullptr && fMode->Entered() &&
         (fContent || !fTitleKnown || fShown->newTitle != fShownTitle);
}

void TermDisplay::Present() {
  if (!PictureWanted() || Pending() || Clock::now() < fNextPicture) return;
  fContent = false;
  DropOutput();
  fOut += kUpdateBegin;
  if (!fTitleKnown || fShown->newTitle != fShownTitle) {
    fOut += term::TitleCommand(fShown->newTitle);
    fShownTitle = fShown->newTitle;
    fTitleKnown = true;
  }
  TakeFrame(*fShown);
  fScreen.Draw(fShown->frame, fOut);
  // Nothing changed: nothing to send.
  if (fOut.size() == sizeof kUpdateBegin - 1) {
    DropOutput();
  } else {
    fOut += kUpdateEnd;
  }
  // Also for a picture with nothing to send, which is shown as it stands.
  fNextPicture = NextPicture(PolicyFor(fShown).pace, false, fNextPicture);
  fPictureStore = fShown->store;
  fPicture = fShown->scene.stamp;
  Send();
  if (!Pending()) PictureOut();
  ++fShown->pictures;
}

// The newest content of the window's store drawn at the store's size, the window's.
void TermDisplay::TakeFrame(TermWindow& w) {
  if (!TakeContent(w, w.scene)) return;
  w.frame.width = w.scene.width;
  w.frame.height = w.scene.height;
  const size_t size = static_cast<size_t>(w.scene.width) * static_cast<size_t>(w.scene.height);
  // A new vector, not resize(): a window that shrank gives its memory back.
  if (w.frame.pixels.size() != size) w.frame.pixels = std::vector<uint32_t>(size);
  w.compositor.Draw(w.scene,
                    Canvas{w.frame.pixels.data(), w.frame.width, w.frame.height, w.frame.width});
}

}  // namespace

bool TerminalDisplaySuits() {
  const char* term = Setting("TERM");
  return isatty(STDOUT_FILENO) && term != nullptr && std::strcmp(term, "dumb") != 0;
}

std::unique_ptr<Display> OpenTerminalDisplay(std::string* error) {
  if (!isatty(STDOUT_FILENO)) {
    *error = "cannot draw in the terminal: standard output is not a terminal";
    return nullptr;
  }
  auto display = std::make_unique<TermDisplay>();
  if (!display->Start(error)) return nullptr;
  return display;
}

}  // namespace lumvex::kit
