#include "common/outfile.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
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

// Where a chain of symbolic links ends, for a link to a name yet to be made.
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

}  // namespace

Output::~Output() {
  if (fOwnsFd && fFd >= 0) close(fFd);
  if (!fTempName.empty()) {
    const SignalsHeld held;
    unlinkat(fFolderFd, fTempName.c_str(), 0);
    SetPendingTemporary(-1, "");
  }
  if (fFolderFd >= 0) close(fFolderFd);
}

void Output::Report(const std::string& reason) {
  if (fFailed) return;
  fFailed = true;
  const std::string shown = fPath == "-" ? "standard output" : Quoted(fPath);
  fFailure = "cannot write " + shown + ": " + reason;
  if (!fKeep) std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, fFailure.c_str());
}

void Output::Fail(const std::string& reason) { Report(reason); }

bool Output::Open(const std::string& path) {
  fPath = path;
  if (path == "-") {
    fFd = STDOUT_FILENO;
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
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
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
  if (S_ISLNK(st.st_mode)) return OpenThrough(true);
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || IsSystemFolder(fFolder)) return OpenThrough(false);
  // As with `>`, a file this user may not write is not replaced.
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    Report(std::strerror(errno));
    return false;
  }
  fReplaced = st;
  return OpenTemporary();
}

// As `>` opens it: devices and pipes as they are, a link's target and every
// name of a file with several.
bool Output::OpenThrough(bool link) {
  // With a patience, a pipe that nobody has open for reading fails at once (ENXIO)
  // instead of holding the open until a reader comes.
  const int patient = fPatience.count() > 0 ? O_NONBLOCK : 0;
  fFd = open(fPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | patient);
  if (fFd < 0 && errno == ENXIO && patient != 0) {
    Report("nothing reads it");
    return false;
  }
  if (fFd >= 0 && patient != 0) fcntl(fFd, F_SETFL, fcntl(fFd, F_GETFL) & ~O_NONBLOCK);
  if (fFd < 0 && errno == ENOENT && link) {
    // A link to a name yet to be made: the file is made where it points.
    const std::string folder = Folder(FinalTarget(fPath));
    if (IsSystemFolder(folder)) {
      Report(SystemFolderReason(folder));
      return false;
    }
    fFd = open(fPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fFd < 0) {
    Report(std::strerror(errno));
    return false;
  }
  fOwnsFd = true;
  return true;
}

bool Output::OpenTemporary() {
  fFolderFd = open(fFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fFolderFd < 0) {
    Report("cannot open the folder " + Quoted(fFolder) + ": " + std::strerror(errno));
    return false;
  }
  const SignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TemporaryName();
    // Private until it is complete; Commit gives it its mode.
    fFd = openat(fFolderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fFd >= 0) {
      fOwnsFd = true;
      fTempName = name;
      SetPendingTemporary(fFolderFd, name);
      return true;
    }
    if (errno != EEXIST) break;
  }
  Report("the folder " + Quoted(fFolder) + " refused a temporary file: " + std::strerror(errno));
  return false;
}

bool Output::WaitForRoom() {
  const auto deadline = std::chrono::steady_clock::now() + fPatience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd out{fFd, POLLOUT, 0};
    const int ready = poll(&out, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) {
      Report("nothing read it");
      return false;
    }
    if (errno != EINTR) {
      Report(std::strerror(errno));
      return false;
    }
  }
}

bool Output::Write(const void* data, size_t size) {
  if (fFailed) return false;
  if (fPatience.count() > 0 && !fKindKnown) {
    fKindKnown = true;
    struct stat st;
    fWaits = fstat(fFd, &st) == 0 && !S_ISREG(st.st_mode);
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // After a wait that found room a pipe takes PIPE_BUF bytes without blocking.
    if (fWaits && !WaitForRoom()) return false;
    const size_t part = fWaits ? std::min<size_t>(size, PIPE_BUF) : size;
    const ssize_t n = write(fFd, p, part);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Report(n < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The replaced file's mode and owner, or a new file's usual mode. Set only
// now: writing would clear set-id bits. Where the owner cannot be kept, the
// set-id bits are dropped rather than given to the writer. A file system that
// keeps no modes refuses quietly, as it does for `>`.
void Output::KeepModeAndOwner() {
  if (!fReplaced) {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fFd, 0666 & ~mask);
    return;
  }
  mode_t mode = fReplaced->st_mode & 07777;
  if (fchown(fFd, fReplaced->st_uid, fReplaced->st_gid) != 0) {
    mode &= ~S_ISUID;
    if (fchown(fFd, static_cast<uid_t>(-1), fReplaced->st_gid) != 0) mode &= ~S_ISGID;
  }
  fchmod(fFd, mode);
}

bool Output::Commit() {
  if (fFailed) return false;
  if (!fOwnsFd) return true;
  if (!fTempName.empty()) KeepModeAndOwner();
  const int fd = fFd;
  fFd = -1;
  if (close(fd) != 0) {
    Report(std::strerror(errno));
    return false;
  }
  if (fTempName.empty()) return true;
  const std::string name = BaseName(fPath);
  const SignalsHeld held;
  // Checked again just before the rename: a link made meanwhile is never replaced.
  struct stat st;
  if (fstatat(fFolderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
    Report("it was made a link or something other than a file while it was written");
    return false;
  }
  if (renameat(fFolderFd, fTempName.c_str(), fFolderFd, name.c_str()) != 0) {
    Report("cannot rename the temporary file " + Quoted(fFolder + "/" + fTempName) +
           " into place: " + std::strerror(errno));
    return false;
  }
  fTempName.clear();
  SetPendingTemporary(-1, "");
  return true;
}

}  // namespace lumvex
