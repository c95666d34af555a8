// Threads and the clock.
//
// Threads made here have explicit states:
//
//   Suspended --resume_thread--> Running --entry returns--> Ended --wait_for_thread--> gone
//   Suspended --kill_thread----> Ended (the entry never runs)
//   Running ----kill_thread----> Running, marked; it leaves at its next kit call that
//                                holds no kit lock, then Ended
//
// Stopping is cooperative: kill_thread marks the thread and wakes it if it is waiting for
// a kit lock; the thread unwinds out of its entry function at its next kit call (a kit
// lock, SetTitle, system_time, ...) made while it holds no kit lock. So a killed thread
// never leaves a lock held and is never stopped inside display code. Code that makes no
// kit calls is not interrupted.
//
// Priorities: the kit's scale is mapped onto Linux's ordinary time-sharing policy, never a
// real-time one, because the threads that ask for the top of the scale are loops that never
// block and would own a core under a real-time policy:
//
//   priority >= B_REAL_TIME_DISPLAY_PRIORITY (100)  nice +5: a third of the weight of the
//       ordinary threads, so the window threads, the display thread and the display server
//       get the processor whenever they want it, and the loop takes every idle cycle
//   1 ... 99                                        nice 0, the process's own level
//   0 and below                                     nice +19
#pragma once

#include "SupportDefs.h"

typedef int32 thread_id;
typedef int32 (*thread_func)(void* data);

enum : int32 {
  B_REAL_TIME_DISPLAY_PRIORITY = 100,
};

// Any thread. Creates a Suspended thread that will run entry(data) once resumed.
// Returns its id (> 0), or B_BAD_VALUE / B_NO_MORE_THREADS.
thread_id spawn_thread(thread_func entry, const char* name, int32 priority, void* data);

// Any thread. Suspended -> Running. B_BAD_THREAD_ID for an unknown or negative id,
// B_BAD_THREAD_STATE if the thread was resumed before.
status_t resume_thread(thread_id thread);

// Any thread. Marks the thread to end (see above) and returns at once, without waiting.
// A suspended thread ends without running its entry. B_BAD_THREAD_ID for an unknown id.
status_t kill_thread(thread_id thread);

// Any thread but the one waited for. Blocks until the thread has ended, then forgets it.
// *exitValue receives the entry's result, or B_ERROR when the thread was killed.
// Only one wait per thread succeeds; others get B_BAD_THREAD_ID.
status_t wait_for_thread(thread_id thread, status_t* exitValue);

// Any thread. Microseconds of a monotonic clock. A killed thread leaves here.
bigtime_t system_time();
