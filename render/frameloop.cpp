#include "frameloop.h"

#include <charconv>
#include <cstring>

namespace lumvex {

size_t FormatTitle(int64_t rate, char (&out)[kTitleCapacity]) {
  static constexpr char kSuffix[] = " fps";
  // Leaves 5 of the 32 bytes for the suffix and its zero; the longest int64_t needs 20 of the
  // other 27.
  char* end = std::to_chars(out, out + kTitleCapacity - sizeof kSuffix, rate).ptr;
  std::memcpy(end, kSuffix, sizeof kSuffix);
  return static_cast<size_t>(end - out) + sizeof kSuffix - 1;
}

FrameLoop::FrameLoop(uint8_t* pixels, FrameTarget& target, int threads)
    : fPixels(pixels), fTarget(target) {
  if (threads > 1) fTracer = std::make_unique<ParallelTracer>(threads);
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
  if (fTracer) {
    // A frame cut short because the thread is ending goes to Present(), which ends it.
    const StopAsk ending{[](void* t) { return static_cast<FrameTarget*>(t)->Ending(); }, &fTarget};
    // The next frame's camera follows from this one's alone, so the workers that run out of
    // this frame's rays go on with the next one's, into the tracer's own buffer, while this
    // one is finished and presented.
    CameraState next = fState;
    next.Advance();
    fTracer->RenderFrame(fState, fPixels, ending, &next);
  } else {
    RenderFrame(fState, fPixels);
  }
  fTarget.Present();
}

void FrameLoop::Run() {
  for (;;) RunFrame();
}

}  // namespace lumvex
