// Output files for the command-line tools: a regular file is written under
// a temporary name in its folder and renamed into place only when complete;
// standard output, devices and pipes are written directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lumvex {

class Output {
 public:
  // Makes SIGINT, SIGTERM and SIGHUP remove the file being written before
  // they end the process.
  static void RemoveTemporaryFilesOnSignals();

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Removes the temporary file of an output that was never committed.
  ~Output();

  // "-" is standard output. Reports a failure on standard error.
  bool Open(const std::string& path);
  // Reports the first failure; later writes are dropped.
  bool Write(const void* data, size_t size);
  // Marks the output failed with `reason`, reported once.
  void Fail(const char* reason);
  // Flushes and, for a regular file, renames it into place.
  bool Commit();

 private:
  void Report(const char* reason);

  std::string fPath;
  std::string fTempPath;
  int fFd = -1;
  bool fOwnsFd = false;
  bool fFailed = false;
};

// An output path for numbered frames: a printf-style %d, with an optional
// zero flag and width (%05d), stands for the frame number; %% is a percent
// sign.
class FramePattern {
 public:
  static std::optional<FramePattern> Parse(const std::string& pattern, std::string* error);
  bool HasNumber() const { return fHasNumber; }
  std::string Format(int64_t frame) const;

 private:
  std::string fPrefix, fSuffix;
  bool fHasNumber = false;
  bool fZeroPad = false;
  int fWidth = 0;
};

}  // namespace lumvex
