/*
 * Turns a path into a descriptor to write to, and a pattern into numbered paths. Callers go
 * through Open, Write and Commit in that order; a non-empty fTempPath marks a file still waiting
 * for its rename, and whatever leaves it set makes the destructor delete that file. The first
 * error sets fFailed, after which Write and Commit return false, so checking Commit alone is
 * enough to learn of an earlier failure. The signal handler sees one path at a time, the last one
 * registered.
 */
#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumvex {

namespace {

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a" gives "/", "x/a" gives "x", and a bare "a" gives ".".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary file being written, kept where a signal handler can reach
// it, so that an interrupted run leaves no partial file behind.
char gPendingTemp[PATH_MAX];
volatile sig_atomic_t gHavePending = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemovePendingAndDie(int sig) {
  if (gHavePending) unlink(gPendingTemp);
  // Restoring the default action before raising again lets the process end by the signal itself,
  // so its parent sees that cause.
  std::signal(sig, SIG_DFL);
  raise(sig);
}

// Updates the pending path with the cleanup signals blocked, so the handler
// never sees half a path.
void SetPending(const std::string& path) {
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kCleanupSignals) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  // An empty path, or one too long for the buffer, leaves the flag at 0 and the handler removes
  // nothing.
  gHavePending = 0;
  if (!path.empty() && path.size() < sizeof gPendingTemp) {
    std::memcpy(gPendingTemp, path.c_str(), path.size() + 1);
    gHavePending = 1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void Output::RemoveTemporaryFilesOnSignals() {
  for (int sig : kCleanupSignals) std::signal(sig, RemovePendingAndDie);
}

Output::~Output() {
  if (fOwnsFd && fFd >= 0) close(fFd);
  if (!fTempPath.empty()) {
    unlink(fTempPath.c_str());
    SetPending("");
  }
}

void Output::Report(const char* reason) {
  if (fFailed) return;
  fFailed = true;
  const std::string shown = fPath == "-" ? "standard output" : "'" + fPath + "'";
  std::fprintf(stderr, "lumvex-frames: cannot write %s: %s\n", shown.c_str(), reason);
}

void Output::Fail(const char* reason) { Report(reason); }

bool Output::Open(const std::string& path) {
  fPath = path;
  if (path == "-") {
    fFd = STDOUT_FILENO;
    return true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      Report("it is a folder");
      return false;
    }
    // Devices and pipes are written as they are, never replaced.
    fFd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    fOwnsFd = fFd >= 0;
    if (fFd < 0) Report(std::strerror(errno));
    return fFd >= 0;
  }
  // The same folder keeps the temporary file on the target's file system, which rename needs.
  std::string temp = Folder(path) + "/." + BaseName(path) + ".XXXXXX";
  fFd = mkostemp(temp.data(), O_CLOEXEC);
  if (fFd < 0) {
    Report(std::strerror(errno));
    return false;
  }
  fOwnsFd = true;
  // Copied only now because mkostemp has replaced the XXXXXX in place with the real name.
  fTempPath = temp;
  SetPending(temp);
  // mkostemp creates the file private; give it the mode a new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fFd, 0666 & ~mask);
  return true;
}

bool Output::Write(const void* data, size_t size) {
  if (fFailed) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fFd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Report(n < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Output::Commit() {
  if (fFailed) return false;
  if (fTempPath.empty()) return true;
  const int fd = fFd;
  // Cleared first so the destructor cannot close the same number twice.
  fFd = -1;
  // Closing before the rename lets a late write error leave the old file in place.
  if (close(fd) != 0) {
    Report(std::strerror(errno));
    return false;
  }
  if (rename(fTempPath.c_str(), fPath.c_str()) != 0) {
    Report(std::strerror(errno));
    return false;
  }
  fTempPath.clear();
  SetPending("");
  return true;
}

std::optional<FramePattern> FramePattern::Parse(const std::string& pattern, std::string* error) {
  FramePattern fp;
  std::string* part = &fp.fPrefix;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      *part += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      *part += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    const bool zero = j < pattern.size() && pattern[j] == '0';
    if (zero) ++j;
    int width = 0;
    // Stopping once width reaches 1000 keeps it from overflowing; 999 is the widest accepted.
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 1000)
      width = width * 10 + (pattern[j++] - '0');
    if (j >= pattern.size() || pattern[j] != 'd' || width >= 1000) {
      *error = "--output '" + pattern + "' has a % that is not %d, %0Nd or %%";
      return std::nullopt;
    }
    if (fp.fHasNumber) {
      *error = "--output '" + pattern + "' has more than one %d";
      return std::nullopt;
    }
    fp.fHasNumber = true;
    fp.fZeroPad = zero;
    fp.fWidth = width;
    // Literal text from here on belongs after the number.
    part = &fp.fSuffix;
    i = j;
  }
  return fp;
}

std::string FramePattern::Format(int64_t frame) const {
  if (!fHasNumber) return fPrefix;
  std::string number = std::to_string(frame);
  // Width 5 turns 42 into "00042" with the zero flag; longer numbers are never cut.
  if (static_cast<int>(number.size()) < fWidth)
    number.insert(0, static_cast<size_t>(fWidth) - number.size(), fZeroPad ? '0' : ' ');
  return fPrefix + number + fSuffix;
}

}  // namespace lumvex
