// The render thread's frame loop, independent of any window system: the
// window it draws into is reached through FrameTarget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "parallel_tracer.h"
#include "renderer.h"

namespace lumvex {

// What the frame loop needs from its window. All calls come from the render
// thread.
class FrameTarget {
 public:
  virtual ~FrameTarget() = default;
  // Monotonic microseconds.
  virtual int64_t Now() = 0;
  // Replaces the window title; `text` is valid only during the call.
  virtual void SetTitle(const char* text) = 0;
  // Shows the frame just written to the pixel memory.
  virtual void Present() = 0;
  // Whether the thread running the loop has been asked to end, so that the frame being
  // traced may be left unfinished. Only for a target whose next call then never returns
  // (it ends the thread), so that no part-traced frame is ever shown.
  virtual bool Ending() { return false; }
};

// Writes "<rate> fps" with its terminating zero into `out` and returns its
// length. 24 bytes hold any 64-bit rate.
constexpr size_t kTitleCapacity = 32;
size_t FormatTitle(int64_t rate, char (&out)[kTitleCapacity]);

class FrameLoop {
 public:
  // Set-up: builds the ray table, then takes the start sample, so that the
  // time spent on the table is not counted. `pixels` must hold 80,000 bytes
  // and is used unchanged for the loop's whole life. With more than one
  // thread, the calling thread owns threads - 1 workers that trace each
  // frame with it, and the next frame ahead into a buffer of their own while
  // it presents this one, and that end with the loop (also when the thread
  // unwinds out of it); with one, RenderFrame traces on the calling thread
  // alone.
  FrameLoop(uint8_t* pixels, FrameTarget& target, int threads = 1);

  // One frame: advance the camera, rewrite the title in the frames that do,
  // trace every pixel, present.
  void RunFrame();

  // Frames without end; the thread running it is stopped from outside.
  [[noreturn]] void Run();

  const CameraState& State() const { return fState; }
  int64_t StartTime() const { return fStartTime; }

 private:
  uint8_t* fPixels;
  FrameTarget& fTarget;
  CameraState fState;
  int64_t fStartTime;
  std::unique_ptr<ParallelTracer> fTracer;  // only for more than one thread
};

}  // namespace lumvex
