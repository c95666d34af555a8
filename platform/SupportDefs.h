// Basic types and status codes of the kit layer.
#pragma once

#include <cstdint>

typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;
typedef uint8_t uint8;

// Microseconds.
typedef int64 bigtime_t;

// 0 for success, a negative code for failure.
typedef int32 status_t;

enum : status_t {
  B_OK = 0,
  B_ERROR = -1,
  B_BAD_VALUE = -2,
  B_NO_MEMORY = -3,
  B_BAD_THREAD_ID = -4,
  B_BAD_THREAD_STATE = -5,
  B_NO_MORE_THREADS = -6,
};
