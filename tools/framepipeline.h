// How the frames tool makes its frames: one after the other on the calling thread, or
// whole frames at once on worker threads, and in both cases written strictly in frame
// order by the calling thread, so that the output is the same for any number of threads.
//
// The writer waits for no thread that is not running. When the frame it is to write next
// is late (its worker has had it kLateTimes as long as frames lately took to make, and
// kLateFrameMargin more), the writer makes that frame again itself, into a buffer of its
// own; whichever copy is finished first is written, and the other is thrown away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "renderer.h"

namespace lumvex {

// One frame as it is to be written, or why it could not be made.
struct MadeFrame {
  std::vector<uint8_t> bytes;
  std::string error;  // empty when the frame was made
};

// Makes frame `frame`, which `state` describes. Called on any thread, for several frames
// at once, and for the same frame twice where one is late; it must touch nothing but its
// arguments and what it owns. A worker that is not running may still be in it after the
// FrameMaker is gone, until the process ends.
using MakeFrameFn = std::function<MadeFrame(int64_t frame, const CameraState& state)>;

// Writes a made frame; false stops the run. Called on the thread that runs MakeFrames,
// in frame order.
using WriteFrameFn = std::function<bool(int64_t frame, MadeFrame& made)>;

// How much longer than kLateTimes the usual time a frame is held before it counts as late:
// more than the scheduler keeps a running thread waiting while others share its core.
constexpr std::chrono::milliseconds kLateFrameMargin{2};
// How long the writer waits for a frame before any frame has been made: long enough for
// one frame of a slow build (a sanitizer's), while nothing is known of how long they take.
constexpr std::chrono::milliseconds kLateFirstFrame{200};

struct FrameRun {
  int64_t first = 0;
  int64_t count = 0;
  // 1 makes every frame on the calling thread, starting none.
  int threads = 1;
  // About how much memory one made frame, and the making of it, takes.
  size_t frameBytes = kFrameBytes;
};

class FramePipeline;

// Makes the frames of a run and writes them in order. Main thread: construct, Run once,
// destroy.
class FrameMaker {
 public:
  // Starts the workers the run needs, none for one thread, with the signals that end the
  // program held, so that a signal's handler always runs on the calling thread. When the
  // system gives fewer threads than asked, those it gives make every frame. At most a few
  // frames for each worker are held at once, and never more than about 1 GiB of them,
  // counting those a worker that is late still makes.
  FrameMaker(const FrameRun& run, MakeFrameFn make);
  // Joins the workers that are making no frame. Those still making one, which nobody
  // waits for any more, are left to finish it and end on their own.
  ~FrameMaker();
  FrameMaker(const FrameMaker&) = delete;
  FrameMaker& operator=(const FrameMaker&) = delete;

  // Makes frames run.first ... run.first + run.count - 1 and writes them in order.
  // `state` is the camera before run.first; it is advanced on the calling thread, so
  // that frame n is always the camera after the same n + 1 advances. False when a write
  // failed; the frames after it are not written.
  bool Run(CameraState& state, const WriteFrameFn& write);

 private:
  const FrameRun fRun;
  const MakeFrameFn fMake;
  // None when this thread makes every frame; shared with the workers, which may outlive it.
  std::shared_ptr<FramePipeline> fPipeline;
};

}  // namespace lumvex
