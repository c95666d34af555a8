// Output files for the command-line tools. A regular file is written under a
// short temporary name in its folder and renamed into place only when
// complete, keeping the mode and, where it may, the owner of the file it
// replaces. Everything else is opened and written through, as the shell's
// `>` does: standard output, devices, pipes, symbolic links (such as
// /dev/stdout and /proc/self/fd/N) and files with more than one name, so that
// no rename ever replaces a link. Nothing is created or renamed in a system
// folder (/dev, /proc, /sys).
// A temporary file being written is removed by a signal that ends the program
// (common/fatalsignals.h).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lumvex {

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Removes the temporary file of an output that was never committed.
  ~Output();

  // Before Open(). Failures are kept for Failure() instead of being reported on standard
  // error, for a program that says them itself, later.
  void KeepFailures() { fKeep = true; }
  // Before Open(). Each write to anything but a regular file (a pipe, a terminal, a
  // socket) waits at most `patience` for room, and then fails ("nothing read it"), so that
  // a reader that stops reading never holds the writer for good; a named pipe that nobody
  // has open for reading fails at once ("nothing reads it").
  void SetPatience(std::chrono::milliseconds patience) { fPatience = patience; }
  // The first failure as one line would say it ("cannot write 'x': reason"), without the
  // program's name; empty while nothing failed.
  const std::string& Failure() const { return fFailure; }

  // "-" is standard output. Reports a failure on standard error.
  bool Open(const std::string& path);
  // Reports the first failure; later writes are dropped.
  bool Write(const void* data, size_t size);
  // Marks the output failed with `reason`, reported once.
  void Fail(const std::string& reason);
  // Flushes and, for a regular file, renames it into place.
  bool Commit();

 private:
  bool OpenThrough(bool create);
  bool OpenTemporary();
  void KeepModeAndOwner();
  void Report(const std::string& reason);
  // Waits for room on a descriptor that is no regular file; false after the patience.
  bool WaitForRoom();

  std::string fPath;
  std::string fFolder;
  int fFd = -1;
  bool fOwnsFd = false;
  bool fFailed = false;
  bool fKeep = false;
  std::string fFailure;
  std::chrono::milliseconds fPatience{0};
  // The descriptor is no regular file: its writes wait for room.
  bool fWaits = false, fKindKnown = false;
  // Only while a temporary file is being written: its folder and name.
  int fFolderFd = -1;
  std::string fTempName;
  // The regular file that the temporary file replaces, if there was one.
  std::optional<struct stat> fReplaced;
};

}  // namespace lumvex
