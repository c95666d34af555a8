// The frames tool's output name for numbered frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumvex {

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
