#include "term/ttymode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "common/fatalsignals.h"
#include "kit/ending.h"

namespace lumvex::kit::term {
namespace {

// Saves the title (xterm's title stack), switches to the alternate screen, hides the
// cursor, turns line wrap off and clears.
constexpr char kTake[] = "\x1b[22;0t\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[0m\x1b[2J";
// The reverse, after CAN, which ends an escape sequence that a picture was cut off in, and
// the end of the synchronized update that such a picture began.
constexpr char kGiveBack[] = "\x18\x1b[?2026l\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l\x1b[23;0t";
// How long the hand-back waits for a terminal that takes nothing.
constexpr int kGiveBackWaitMs = 1000;
// No clearing: the picture that follows writes every cell.
constexpr char kRetake[] = "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[0m";

// Signals whose default ends the process. A crash takes its course over anyone's
// handler but SIG_IGN (sanitizers have their own); the others only where nobody else
// handles them.
constexpr int kCrashes[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};
constexpr int kEnders[] = {SIGHUP,  SIGQUIT, SIGPIPE, SIGALRM,   SIGUSR1,
                           SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
constexpr int kMaxSignal = 65;

int gTerminal = -1, gWake = -1, gOwn = -1, gPictures = -1, gNull = -1;
// The descriptor flags to put back, when the terminal could not be opened again and
// O_NONBLOCK is set on the description that this process shares with others; else -1.
int gSharedFlags = -1;
// A picture is on its way to the terminal.
std::atomic<bool> gWriting{false};
termios gSaved{};
std::atomic<bool> gArmed{false};
std::atomic<uint32_t> gNotices{0};
struct sigaction gOld[kMaxSignal];
bool gInstalled[kMaxSignal];

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Every byte of `data` that the non-blocking `fd` takes within `waitMs`, with calls that a
// signal handler may make; the rest is lost.
void WriteWithin(int fd, const char* data, size_t size, int waitMs) {
  const int64_t deadline = NowMs() + waitMs;
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      const int64_t left = deadline - NowMs();
      pollfd p{fd, POLLOUT, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return;
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

// The terminal as a description of this process's own, so that O_NONBLOCK on it leaves
// the shell's alone. Where it cannot be opened again (another user's terminal, say), the
// shared one, which Enter() makes non-blocking and the hand-back puts back.
int OpenOwn(int terminal, bool* shared) {
  char name[256];
  struct stat want {
  }, got{};
  if (ttyname_r(terminal, name, sizeof name) == 0 && fstat(terminal, &want) == 0) {
    const int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && fstat(fd, &got) == 0 && got.st_rdev == want.st_rdev) {
      *shared = false;
      return fd;
    }
    if (fd >= 0) close(fd);
  }
  *shared = true;
  return fcntl(terminal, F_DUPFD_CLOEXEC, 0);
}

// `fromSignal`: the display thread may be drawing still, and goes on while the process
// ends (a sanitizer's report can take seconds). Its later pictures go nowhere, and the one
// on its way is let finish for a moment, so that the hand-back is the last thing shown.
void GiveBackNow(bool fromSignal) {
  if (!gArmed.exchange(false)) return;
  if (fromSignal) {
    dup2(gNull, gPictures);
    const timespec step{0, 1000000};
    for (int i = 0; i < 100 && gWriting.load(); ++i) nanosleep(&step, nullptr);
  }
  // An end's hand-back shares the end's one second with the rest that the end writes.
  if (fromSignal) BeginEnd();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      WriteDeadline(std::chrono::milliseconds(kGiveBackWaitMs)) - EndClock::now());
  WriteWithin(gOwn, kGiveBack, sizeof kGiveBack - 1,
              static_cast<int>(std::max<int64_t>(0, left.count())));
  if (gSharedFlags >= 0) fcntl(gOwn, F_SETFL, gSharedFlags);
  // TCSANOW: the modes change without waiting for output that the terminal may never take.
  tcsetattr(gTerminal, TCSANOW, &gSaved);
}

bool IsCrash(int signal) {
  for (const int s : kCrashes) {
    if (s == signal) return true;
  }
  return false;
}

void OnEndingSignal(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  GiveBackNow(true);
  sigaction(signal, &gOld[signal], nullptr);
  // A fault of the instruction itself (a crash signal with a positive code) happens again
  // as the handler returns and reaches the old handler with its true details. Any other
  // signal, whether a process sent it or the kernel did (a terminal's hang-up), is sent
  // again.
  const bool fault = IsCrash(signal) && info != nullptr && info->si_code > 0;
  if (!fault) raise(signal);
  errno = saved;
}

void OnNotice(int signal) {
  const int saved = errno;
  gNotices.fetch_or(signal == SIGWINCH ? kResized : signal == SIGTSTP ? kStopAsked : kContinued);
  const char byte = 'n';
  const ssize_t ignored = write(gWake, &byte, 1);
  static_cast<void>(ignored);
  errno = saved;
}

void Install(int signal, bool overHandlers, void (*handler)(int, siginfo_t*, void*),
             void (*notice)(int)) {
  struct sigaction old {};
  if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  // The handler that removes the program's temporary files is taken over, and called
  // after ours as the old one is: the terminal is given back, then the files go.
  if (!overHandlers && old.sa_handler != SIG_DFL && !RemovesTemporaryFiles(old)) return;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (handler != nullptr) {
    action.sa_sigaction = handler;
    action.sa_flags |= SA_SIGINFO;
  } else {
    action.sa_handler = notice;
  }
  gOld[signal] = old;
  gInstalled[signal] = true;
  sigaction(signal, &action, nullptr);
}

void InstallAll() {
  for (const int s : kCrashes) Install(s, true, OnEndingSignal, nullptr);
  for (const int s : kEnders) Install(s, false, OnEndingSignal, nullptr);
  for (const int s : {SIGWINCH, SIGTSTP, SIGCONT}) Install(s, false, nullptr, OnNotice);
}

void UninstallAll() {
  for (int s = 1; s < kMaxSignal; ++s) {
    if (!gInstalled[s]) continue;
    sigaction(s, &gOld[s], nullptr);
    gInstalled[s] = false;
  }
}

// Keys arrive one by one as typed, unechoed, with Ctrl-C, Ctrl-Z and Ctrl-S as plain
// bytes. Output keeps its processing, so that a message on standard error still reads.
void SetRaw() {
  termios raw = gSaved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(gTerminal, TCSANOW, &raw);
}

}  // namespace

TerminalMode::TerminalMode(int terminal, int wake)
    : fTerminal(terminal),
      fOwn(OpenOwn(terminal, &fShared)),
      fPictures(fcntl(fOwn, F_DUPFD_CLOEXEC, 0)),
      fNull(open("/dev/null", O_WRONLY | O_CLOEXEC)) {
  gTerminal = terminal;
  gWake = wake;
  gOwn = fOwn;
  gPictures = fPictures;
  gNull = fNull;
}

TerminalMode::~TerminalMode() {
  Leave();
  gTerminal = gWake = gOwn = gPictures = gNull = -1;
  for (const int fd : {fPictures, fOwn, fNull}) {
    if (fd >= 0) close(fd);
  }
}

ssize_t TerminalMode::Send(const char* data, size_t size) {
  gWriting = true;
  ssize_t n = 0;
  do {
    n = write(fPictures, data, size);
  } while (n < 0 && errno == EINTR);
  gWriting = false;
  if (n < 0) return errno == EAGAIN ? 0 : -1;
  return n;
}

bool TerminalMode::Enter(std::string& out) {
  if (fEntered) return true;
  if (tcgetattr(fTerminal, &gSaved) != 0) return false;
  if (fShared) {
    gSharedFlags = fcntl(fOwn, F_GETFL);
    if (gSharedFlags >= 0) fcntl(fOwn, F_SETFL, gSharedFlags | O_NONBLOCK);
  }
  gArmed = true;
  InstallAll();
  out += kTake;
  SetRaw();
  fEntered = true;
  return true;
}

void TerminalMode::Leave() {
  if (!fEntered) return;
  GiveBackNow(false);
  UninstallAll();
  fEntered = false;
}

void TerminalMode::Reassert(std::string& out) {
  if (!fEntered) return;
  out += kRetake;
  SetRaw();
}

void TerminalMode::Suspend(std::string& out) {
  Leave();
  raise(SIGTSTP);
  // Here once continued, or at once when stopping is not for this process (SIGTSTP
  // ignored, or no shell to continue it).
  Enter(out);
}

uint32_t TerminalMode::TakeNotices() { return gNotices.exchange(0); }

void TerminalMode::Size(int32_t* columns, int32_t* rows) const {
  winsize size{};
  const bool known = ioctl(fTerminal, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0;
  *columns = known ? size.ws_col : 80;
  *rows = known ? size.ws_row : 24;
}

}  // namespace lumvex::kit::term
