/*
 * Splits an output path once at its %d into the text before and after, then joins both around a
 * frame's number.
 */
#include "framepattern.h"

namespace lumvex {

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
    // Stops once the width reaches 1000, so a long run of digits cannot overflow the int; the
    // check below then refuses it.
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
    part = &fp.fSuffix;
    // Rests on the 'd'; the loop's ++i steps past it.
    i = j;
  }
  return fp;
}

std::string FramePattern::Format(int64_t frame) const {
  if (!fHasNumber) return fPrefix;
  std::string number = std::to_string(frame);
  // %05d turns 42 into 00042, %5d pads with blanks, and a number wider than the field stays whole.
  if (static_cast<int>(number.size()) < fWidth)
    number.insert(0, static_cast<size_t>(fWidth) - number.size(), fZeroPad ? '0' : ' ');
  return fPrefix + number + fSuffix;
}

}  // namespace lumvex
