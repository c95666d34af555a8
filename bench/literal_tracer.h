// A literal pixel tracer, the benchmark's baseline: one ray at a time, and
// for every sample the eight corner distances and the four shape tests
// evaluated at each scale in turn. Not used by the program.
#pragma once

#include <cstdint>

#include "renderer.h"

namespace lumvex::bench {

// The colour of one ray, as TracePixel gives it; adds the samples taken to
// *samples.
Color TraceLiteral(Vec3f cameraPos, Cell cameraCell, Vec3f direction, float shellRadius,
                   int64_t* samples);

// Traces a whole frame with TraceLiteral; returns the samples taken.
int64_t RenderFrameLiteral(const CameraState& s, uint8_t* pixels);

}  // namespace lumvex::bench
