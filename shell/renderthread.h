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
// program started, for the rate report.
int64 FramesFinished();
