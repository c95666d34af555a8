// The render thread's entry.
#pragma once

#include <SupportDefs.h>

// The render thread: `data` is the FBView, attached to its window. Runs the fly-through
// frame after frame into the view's buffer, presenting each with Paint() and writing the
// average frame rate into the window title. Never returns; the thread ends when killed.
int32 renderer(void* data);

// The main thread, before the window starts the render thread: how many threads trace each
// frame (1, the default: the render thread alone).
void SetTracingThreads(int threads);

// Any thread. The frames the render thread has finished (traced and presented) since the
// program started, for the rate report; after FreezeFramesFinished(), the count then.
int64 FramesFinished();
// The thread that met the loss of the display, as the process ends while the render
// thread may run on: every later FramesFinished() gives the count now, so that everything
// written at the end counts the same frames.
void FreezeFramesFinished();

namespace lumvex {
class FrameRecorder;
}  // namespace lumvex

// The main thread, before the window starts the render thread: who is handed each
// finished frame's times (none: null).
void SetFrameRecorder(lumvex::FrameRecorder* recorder);
