// The render thread's entry, and what it is given as it is made.
#pragma once

#include <SupportDefs.h>

class FBView;

namespace lumvex {
class FrameRecorder;
}  // namespace lumvex

// How the render thread runs, fixed before it starts.
struct RenderSettings {
  // How many threads trace each frame (1: the render thread alone).
  int tracingThreads = 1;
  // Who is handed each finished frame's times (none: null); it outlives the thread.
  lumvex::FrameRecorder* recorder = nullptr;
};

// What the render thread is started with: its view and its settings. The window that
// starts the thread keeps it, unchanged, until the thread has ended.
struct RenderJob {
  // The FBView, attached to its window.
  FBView* view = nullptr;
  RenderSettings settings;
};

// The render thread: `data` is the RenderJob. Runs the fly-through frame after frame into
// the view's buffer, presenting each with Paint() and writing the average frame rate into
// the window title. Never returns; the thread ends when killed.
int32 renderer(void* data);

// Any thread. The frames the render thread has finished (traced and presented) since the
// program started, for the rate report; after FreezeFramesFinished(), the count then.
int64 FramesFinished();
// The thread that met the loss of the display, as the process ends while the render
// thread may run on: every later FramesFinished() gives the count now, so that everything
// written at the end counts the same frames.
void FreezeFramesFinished();
