// Output files for every program. A regular file is written under a short temporary name
// in its folder and renamed into place only when complete, keeping the mode (never a
// set-id bit) and, where it may, the owner of the file it replaces. A rename replaces
// whatever the name has become meanwhile (a link made during the run is replaced, never
// its target); where it cannot (a folder was made there), the temporary file is kept and
// named in the failure. Everything else is opened and written through, as the shell's `>`
// does: standard output, devices, pipes, symbolic links (such as /dev/stdout and
// /proc/self/fd/N) and files with more than one name. Nothing is created or renamed in a
// system folder (/dev, /proc, /sys).
//
// In a shared folder (sticky, and writable by others or owned by another user) nothing of
// another user's is used: a link, a named pipe or a regular file at the name that belongs
// to neither this process's user nor the folder's owner is refused, as the kernel's
// protected_symlinks, protected_fifos and protected_regular do, whatever they are set to.
//
// A named pipe is opened without waiting: one that nobody has open for reading fails at
// once ("nothing reads it"). The temporary files being written are removed by a signal
// that ends the program (common/fatalsignals.h).
//
// One Output is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lumvex {

// Where a chain of symbolic links from `path` ends: `path` itself when it is no link, and
// the name a link to a name yet to be made would make. Any thread.
std::string FinalTarget(std::string path);

class Output {
 public:
  using Clock = std::chrono::steady_clock;

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Removes the temporary file of an output that was never committed.
  ~Output();

  // Before Open(). Failures are kept for Failure() instead of being reported on standard
  // error, for a program that says them itself, later.
  void KeepFailures() { fKeep = true; }
  // Before Open(). Writes to anything but a regular file (a pipe, a terminal, a socket)
  // wait for room, and fail ("nothing read it") once nothing at all was taken for
  // `patience`, so that a reader that stops never holds the writer for good while one
  // that reads slowly is still written to.
  void SetPatience(std::chrono::milliseconds patience) { fPatience = patience; }
  // Before Open(). A failed regular file keeps its temporary file for KeepPrefix(), to be
  // renamed into place by Commit(); otherwise a failure removes it at once, freeing its
  // room on the disk for the program's other files.
  void KeepPrefixOnFailure() { fKeepsPrefix = true; }
  // The first failure as one line would say it ("cannot write 'x': reason"), without the
  // program's name; empty while nothing failed.
  const std::string& Failure() const { return fFailure; }
  bool Failed() const { return fFailed; }

  // "-" is standard output. Reports a failure on standard error.
  bool Open(const std::string& path);
  // After Open(): sets aside `bytes` of disk for a regular file, so that what it is to
  // hold still lands once another file has filled the disk. Best effort.
  void Reserve(size_t bytes);
  // Writes all of `data`, waiting as the patience allows. Reports the first failure;
  // later writes are dropped.
  bool Write(const void* data, size_t size);
  // Writes what the output takes of `data` until `deadline` (a regular file takes all):
  // the bytes taken, also on a failure (Failed() then says so).
  size_t WriteSome(const void* data, size_t size, Clock::time_point deadline);
  // The most a WriteSome() may take in one write without waiting: PIPE_BUF for what is no
  // regular file, whose writes of that much are whole or nothing. After Open().
  size_t Piece() const;
  // After a failure, with KeepPrefixOnFailure(): the file is cut to its first `bytes`,
  // which Commit() then puts in place. False where there is no such file.
  bool KeepPrefix(uint64_t bytes);
  // Marks the output failed with `reason`, reported once.
  void Fail(const std::string& reason);
  // Flushes and, for a regular file, renames it into place. False on a failure, also where
  // a kept prefix was put in place.
  bool Commit();

 private:
  bool OpenThrough(const struct stat& st, bool link);
  bool OpenTemporary();
  void KeepModeAndOwner();
  void Report(const std::string& reason);
  void RemoveTemporary();
  bool PutInPlace();
  // Waits for room until `deadline`, or fails once nothing was taken for the patience.
  bool WaitForRoom(Clock::time_point deadline);

  std::string fPath;
  std::string fFolder;
  int fFd = -1;
  bool fOwnsFd = false;
  bool fFailed = false;
  bool fKeep = false, fKeepsPrefix = false, fPrefixKept = false;
  std::string fFailure;
  std::chrono::milliseconds fPatience{0};
  // The descriptor is no regular file: its writes wait for room.
  bool fWaits = false;
  // Since when offered bytes have been waiting with none taken; unset while none wait.
  std::optional<Clock::time_point> fStalledSince;
  uint64_t fWritten = 0;
  size_t fReserved = 0;
  // The folder, and while a temporary file is being written its name and record.
  int fFolderFd = -1;
  std::string fTempName;
  int fPendingSlot = -1;
  // The regular file that the temporary file replaces, if there was one.
  std::optional<struct stat> fReplaced;
};

}  // namespace lumvex
