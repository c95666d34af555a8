#include "common/outfile.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <limits.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <utility>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/fatalsignals.h"
#include "common/stdfds.h"

namespace lumvex {

namespace {

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Folders of devices and of the kernel's own files. A name there that does not
// exist is no place for a new regular file, even for a user who may make one.
// /dev/shm is an ordinary shared folder.
bool IsSystemFolder(const std::string& folder) {
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) return false;
  const std::string_view path = resolved;
  const auto under = [&](std::string_view root) {
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
  };
  if (under("/dev/shm")) return false;
  return under("/dev") || under("/proc") || under("/sys");
}

std::string SystemFolderReason(const std::string& folder) {
  return Quoted(folder) + " is a system folder, where no file is made";
}

// The descriptor of this process that `path` names through /proc/self/fd, /dev/fd or a
// link to either (/dev/stdout, /dev/stderr), found by following its links to the first
// name in a descriptor folder of this process; nothing for any other path.
std::optional<int> OwnDescriptorNamed(std::string path) {
  const std::string own = "/proc/" + std::to_string(getpid());
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  for (int hops = 0; hops < 40; ++hops) {
    char resolved[PATH_MAX];
    const std::string name = BaseName(path);
    if (digits(name) && name.size() < 10 && realpath(Folder(path).c_str(), resolved) != nullptr) {
      const std::string_view folder = resolved;
      // A thread's folder, /proc/PID/task/TID/fd (/proc/thread-self/fd), as well.
      const bool ownFolder =
          folder == own + "/fd" ||
          (folder.starts_with(own + "/task/") && folder.ends_with("/fd") &&
           digits(folder.substr(own.size() + 6, folder.size() - own.size() - 9)));
      if (ownFolder) return std::stoi(name);
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) == sizeof link) return std::nullopt;
    const std::string target(link, static_cast<size_t>(n));
    path = target[0] == '/' ? target : Folder(path) + "/" + target;
  }
  return std::nullopt;
}

// A short name, so that any name the folder takes can be written: the final
// name plus a suffix could be too long. O_EXCL makes a clash harmless; the
// random part only makes it rare.
std::string TemporaryName() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static unsigned counter = 0;
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (++counter * 2654435761u) ^
                        (static_cast<unsigned long>(getpid()) << 20);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(mix >>= 5);
  }
  std::string name = ".lumvex-";
  for (unsigned char b : bytes) name += kChars[b % (sizeof kChars - 1)];
  return name;
}

// A sticky folder that someone else may write in, or that someone else owns: the kernel
// protects such folders only where fs.protected_* say so, and many containers turn that
// off, so the writer does it itself.
bool SharedFolder(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) != 0 &&
         ((folder.st_mode & S_IWOTH) != 0 || folder.st_uid != geteuid());
}

// Why the entry `st` of a shared folder is not to be used, as the kernel's protections
// would refuse it; empty for one of this user's or the folder owner's, or of a kind they
// do not cover.
std::string SharedFolderRefusal(const struct stat& folder, const struct stat& st) {
  if (st.st_uid == geteuid() || st.st_uid == folder.st_uid) return "";
  const char* kind = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a named pipe"
                     : S_ISREG(st.st_mode)  ? "a file"
                                            : nullptr;
  if (kind == nullptr) return "";
  return std::string("it is ") + kind + " of another user's in a shared folder";
}

}  // namespace

std::string FinalTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char link[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) == sizeof link) break;
    const std::string target(link, static_cast<size_t>(n));
    path = target[0] == '/' ? target : Folder(path) + "/" + target;
  }
  return path;
}

Output::~Output() {
  if (fOwnsFd && fFd >= 0) close(fFd);
  RemoveTemporary();
  if (fFolderFd >= 0) close(fFolderFd);
}

void Output::RemoveTemporary() {
  if (fTempName.empty()) return;
  DropPendingTemporary(fPendingSlot, true);
  fTempName.clear();
  fPendingSlot = -1;
}

void Output::Report(const std::string& reason) {
  if (fFailed) return;
  fFailed = true;
  const std::string shown = fPath == "-" ? "standard output" : Quoted(fPath);
  fFailure = "cannot write " + shown + ": " + reason;
  if (!fKeep) std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, fFailure.c_str());
  // A file that failed gives its room back now, for the program's other files.
  if (!fKeepsPrefix && !fTempName.empty()) {
    if (fOwnsFd && fFd >= 0) close(std::exchange(fFd, -1));
    RemoveTemporary();
  }
}

void Output::Fail(const std::string& reason) { Report(reason); }

bool Output::Open(const std::string& path) {
  fPath = path;
  if (path == "-") {
    fFd = STDOUT_FILENO;
    struct stat st;
    fWaits = fPatience.count() > 0 && fstat(fFd, &st) == 0 && !S_ISREG(st.st_mode);
    return true;
  }
  if (path.back() == '/') {
    Report("it names a folder");
    return false;
  }
  // A closed standard descriptor is held by /dev/null opened for reading, which a path
  // through /proc would open again for writing: the output would vanish unreported.
  if (const std::optional<int> fd = OwnDescriptorNamed(path); fd && HeldClosed(*fd)) {
    Report(std::strerror(EBADF));
    return false;
  }
  fFolder = Folder(path);
  fFolderFd = open(fFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat folder;
  if (fFolderFd < 0 || fstat(fFolderFd, &folder) != 0) {
    Report("cannot open the folder " + Quoted(fFolder) + ": " + std::strerror(errno));
    return false;
  }
  const std::string name = BaseName(path);
  struct stat st;
  if (fstatat(fFolderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      Report(std::strerror(errno));
      return false;
    }
    if (IsSystemFolder(fFolder)) {
      Report(SystemFolderReason(fFolder));
      return false;
    }
    return OpenTemporary();
  }
  if (S_ISDIR(st.st_mode)) {
    Report("it is a folder");
    return false;
  }
  if (SharedFolder(folder)) {
    if (const std::string refusal = SharedFolderRefusal(folder, st); !refusal.empty()) {
      Report(refusal);
      return false;
    }
  }
  if (S_ISLNK(st.st_mode)) return OpenThrough(st, true);
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || IsSystemFolder(fFolder)) {
    return OpenThrough(st, false);
  }
  // As with `>`, a file this user may not write is not replaced.
  if (faccessat(fFolderFd, name.c_str(), W_OK, AT_EACCESS) != 0) {
    Report(std::strerror(errno));
    return false;
  }
  fReplaced = st;
  return OpenTemporary();
}

// How long a named pipe may take to be opened for reading, without a patience.
constexpr std::chrono::milliseconds kOpenPatience{1000};

// As `>` opens it: devices and pipes as they are, a link's target and every name of a
// file with several. `st` is what the name was found to be.
bool Output::OpenThrough(const struct stat& st, bool link) {
  // A named pipe that nobody has open for reading fails at once (ENXIO) instead of
  // holding the open until a reader comes.
  // A named pipe that nobody has open for reading fails (ENXIO) instead of holding the
  // open until a reader comes: it is tried again for the patience, or a second.
  const auto deadline = Clock::now() + (fPatience.count() > 0 ? fPatience : kOpenPatience);
  for (;;) {
    fFd = open(fPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fFd >= 0 || errno != ENXIO || Clock::now() >= deadline) break;
    const timespec step{0, 10000000};
    nanosleep(&step, nullptr);
  }
  if (fFd < 0 && errno == ENXIO) {
    Report("nothing reads it");
    return false;
  }
  if (fFd < 0 && errno == ENOENT && link) {
    // A link to a name yet to be made: the file is made where it points.
    const std::string folder = Folder(FinalTarget(fPath));
    if (IsSystemFolder(folder)) {
      Report(SystemFolderReason(folder));
      return false;
    }
    fFd = open(fPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  }
  if (fFd < 0) {
    Report(std::strerror(errno));
    return false;
  }
  fOwnsFd = true;
  struct stat opened;
  if (fstat(fFd, &opened) != 0) opened = st;
  // The name was swapped between the look and the open: what was looked at is not this.
  if (!link && (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
    Report("it changed while it was opened");
    return false;
  }
  fWaits = !S_ISREG(opened.st_mode);
  // A writer without patience waits as `>` does; one with it waits in poll(), and a
  // descriptor of its own may stay non-blocking.
  if (fPatience.count() == 0) fcntl(fFd, F_SETFL, fcntl(fFd, F_GETFL) & ~O_NONBLOCK);
  return true;
}

bool Output::OpenTemporary() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TemporaryName();
    // Private until it is complete; Commit gives it its mode.
    fFd = OpenPendingTemporary(fFolderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600,
                               &fPendingSlot);
    if (fFd >= 0) {
      fOwnsFd = true;
      fTempName = name;
      return true;
    }
    if (errno != EEXIST) break;
  }
  Report("the folder " + Quoted(fFolder) + " refused a temporary file: " + std::strerror(errno));
  return false;
}

void Output::Reserve(size_t bytes) {
  if (fFailed || fTempName.empty()) return;
  // Beyond the file's end, so that its size says what was written; Commit() cuts it.
  if (fallocate(fFd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) fReserved = bytes;
}

size_t Output::Piece() const { return fWaits ? PIPE_BUF : size_t{1} << 16; }

bool Output::WaitForRoom(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (!fStalledSince) fStalledSince = now;
  const Clock::time_point giveUp = *fStalledSince + fPatience;
  const Clock::time_point until = std::min(deadline, giveUp);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd out{fFd, POLLOUT, 0};
    const int ready = poll(&out, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      Report(std::strerror(errno));
    } else if (Clock::now() >= giveUp) {
      Report("nothing read it");
    }
    return false;
  }
}

size_t Output::WriteSome(const void* data, size_t size, Clock::time_point deadline) {
  if (fFailed) return 0;
  const char* p = static_cast<const char*>(data);
  size_t taken = 0;
  while (taken < size) {
    const bool patient = fWaits && fPatience.count() > 0;
    if (patient && !WaitForRoom(deadline)) break;
    // After a wait that found room, a pipe takes PIPE_BUF bytes whole.
    const size_t part = patient ? std::min<size_t>(size - taken, PIPE_BUF) : size - taken;
    const ssize_t n = write(fFd, p + taken, part);
    if (n < 0 && (errno == EINTR || (patient && errno == EAGAIN))) continue;
    if (n <= 0) {
      Report(n < 0 ? std::strerror(errno) : "nothing written");
      break;
    }
    taken += static_cast<size_t>(n);
    fWritten += static_cast<uint64_t>(n);
    fStalledSince.reset();
  }
  if (taken == size) fStalledSince.reset();
  return taken;
}

bool Output::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0 && !fFailed) {
    const size_t n = WriteSome(p, size, Clock::time_point::max());
    p += n;
    size -= n;
  }
  return !fFailed;
}

bool Output::KeepPrefix(uint64_t bytes) {
  if (!fFailed || fTempName.empty() || fFd < 0) return false;
  if (ftruncate(fFd, static_cast<off_t>(std::min(bytes, fWritten))) != 0) return false;
  fPrefixKept = true;
  return true;
}

// The replaced file's mode and owner, or a new file's usual mode. Set only now: writing
// would clear set-id bits. Those are never kept: a file that the program writes is no
// program, and a replaced one's bits would give its owner's rights to what we wrote.
void Output::KeepModeAndOwner() {
  if (!fReplaced) {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fFd, 0666 & ~mask);
    return;
  }
  if (fchown(fFd, fReplaced->st_uid, fReplaced->st_gid) != 0) {
    const int ignored = fchown(fFd, static_cast<uid_t>(-1), fReplaced->st_gid);
    static_cast<void>(ignored);
  }
  fchmod(fFd, fReplaced->st_mode & 0777 & ~static_cast<mode_t>(S_ISVTX));
}

// The rename: it replaces what the name is now, a link made meanwhile included (never its
// target). Where it cannot (a folder is there now), the temporary file is kept, named.
bool Output::PutInPlace() {
  const std::string kept = fFolder + "/" + fTempName;
  if (RenamePendingTemporary(fPendingSlot, BaseName(fPath)) != 0) {
    const std::string why = std::strerror(errno);
    DropPendingTemporary(fPendingSlot, false);
    fTempName.clear();
    fFailed = false;  // this failure is said in place of one before it
    Report("cannot rename it into place (" + why + "); what was written is kept in " +
           Quoted(kept));
    return false;
  }
  fTempName.clear();
  fPendingSlot = -1;
  return true;
}

bool Output::Commit() {
  if (fFailed && !fPrefixKept) return false;
  if (!fOwnsFd) return true;
  if (!fTempName.empty()) {
    if (fReserved > 0 && !fPrefixKept) {
      const int ignored = ftruncate(fFd, static_cast<off_t>(fWritten));
      static_cast<void>(ignored);
    }
    KeepModeAndOwner();
  }
  const int fd = std::exchange(fFd, -1);
  if (close(fd) != 0 && !fFailed) {
    Report(std::strerror(errno));
    return false;
  }
  if (fTempName.empty()) return !fFailed;
  return PutInPlace() && !fFailed;
}

}  // namespace lumvex
