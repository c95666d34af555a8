#include "frameloop.h"

#include <charconv>
#include <cstring>

namespace lumvex {

size_t FormatTitle(int64_t rate, char (&out)[kTitleCapacity]) {
  static constexpr char kSuffix[] = " fps";
  char* end = std::to_chars(out, out + kTitleCapacity - sizeof kSuffix, rate).ptr;
  std::memcpy(end, kSuffix, sizeof kSuffix);
  return static_cast<size_t>(end - out) + sizeof kSuffix - 1;
}

FrameLoop::FrameLoop(uint8_t* pixels, FrameTarget& target) : fPixels(pixels), fTarget(target) {
  BuildRayTable();
  fStartTime = fTarget.Now() - 1;
}

void FrameLoop::RunFrame() {
  fState.Advance();
  if (fState.SetsTitle()) {
    char title[kTitleCapacity];
    FormatTitle(FrameRate(fState.frameCount, fTarget.Now(), fStartTime), title);
    fTarget.SetTitle(title);
  }
  RenderFrame(fState, fPixels);
  fTarget.Present();
}

void FrameLoop::Run() {
  for (;;) RunFrame();
}

}  // namespace lumvex
