// The batched pixel tracer: many rays of one camera traced together in SIMD
// lanes, each lane following exactly the operations of TracePixel, so that
// every ray gets TracePixel's bytes.
#pragma once

#include <cstdint>

#include "renderer.h"

namespace lumvex {

// Arrays of Vec3f are arrays of floats, three a vector.
static_assert(sizeof(Vec3f) == 3 * sizeof(float));

// Rays that share a camera. Ray k's direction is the three floats at
// directions + 3k: a world direction, or, when `basis` is set, a camera-space
// table ray that ToWorld turns by that basis first.
struct RayBatch {
  const float* directions = nullptr;
  int count = 0;
  const CameraBasis* basis = nullptr;
  Vec3f cameraPos{0, 0, 0};
  Cell cameraCell{0, 0, 0};
  float shellRadius = 0;
};

// Traces every ray of the batch with the best SIMD target this machine runs
// and writes blue, green, red and 0 for ray k into pixels[4k .. 4k + 3].
// Returns the lane-steps the kernel ran (lanes times steps, taking a sample
// or idle), from which benchmarks work out the share of lanes in use; 0 when
// TracePixel traced the batch.
int64_t TraceBatch(const RayBatch& batch, uint8_t* pixels);

// Rays first ... end - 1 of a batch.
struct RayRun {
  int first = 0, end = 0;
};

// Where the threads that trace one batch together take its rays from, a run at a time,
// so that a thread whose rays were cheap takes more while others are still busy.
class RayRuns {
 public:
  virtual ~RayRuns() = default;
  // Any of the threads tracing the batch, at any time. The next run not given to any
  // thread yet; an empty one when none is left, and from then on.
  virtual RayRun Take() = 0;
  // The thread that took `run`: every pixel of it is written and final, and the tracer
  // writes nothing of it again. Once for each run taken, as the run's last ray ends, which
  // need not be in the order they were taken.
  virtual void Finished(RayRun run) { static_cast<void>(run); }
};

// Traces the rays of the runs that `runs` gives this thread, until it gives none, and
// writes their pixels as TraceBatch does, telling `runs` of each run once it is written.
// The kernel's lanes take each new ray from the current run as they finish one, and the
// next run from `runs` when it is used up: a thread drains its lanes only once, at the
// end. Returns the lane-steps run, as TraceBatch.
int64_t TraceRuns(const RayBatch& batch, uint8_t* pixels, RayRuns& runs);

// The batch of one frame: the table rays, turned by the frame's basis, with
// the frame's camera. `basis` must outlive the batch.
RayBatch FrameBatch(const CameraState& s, const CameraBasis& basis);

// The stopping scale that ScaleTest finds for each of `count` samples
// (relative to their cell centre), computed the kernel's way: scales[k] is
// ScaleTest(points[k], shellRadius).scale for every radius the kernel takes.
void StopScales(const Vec3f* points, int count, float shellRadius, int32_t* scales);

// Whether the SIMD kernel's exactness conditions hold for the batch. When
// they do not (a camera cell near the ends of the 32-bit range, a shell
// radius far outside the one the frame loop produces), TraceBatch traces the
// batch with TracePixel instead.
bool BatchFitsKernel(const RayBatch& batch);

}  // namespace lumvex
