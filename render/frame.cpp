/*
 * Turns a camera state into a batch over the shared ray table and traces it in one call.
 */
#include "renderer.h"
#include "tracer_batch.h"

namespace lumvex {

// The batch keeps a pointer to `basis`, so that must outlive it.
RayBatch FrameBatch(const CameraState& s, const CameraBasis& basis) {
  RayBatch batch;
  batch.directions = &rays[0][0];
  batch.count = kFramePixels;
  batch.basis = &basis;
  batch.cameraPos = s.cameraPos;
  batch.cameraCell = s.cameraCell;
  batch.shellRadius = s.shellRadius;
  return batch;
}

// The whole frame goes through the batched tracer.
void RenderFrame(const CameraState& s, uint8_t* pixels) {
  const CameraBasis basis = s.Basis();
  TraceBatch(FrameBatch(s, basis), pixels);
}

}  // namespace lumvex
