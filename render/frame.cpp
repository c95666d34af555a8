#include "renderer.h"
#include "tracer_batch.h"

namespace lumvex {

// The whole frame goes through the batched tracer: the table rays, turned by
// the frame's basis, with the frame's camera.
void RenderFrame(const FrameState& s, uint8_t* pixels) {
  const CameraBasis basis = s.Basis();
  RayBatch batch;
  batch.directions = &rays[0][0];
  batch.count = kFramePixels;
  batch.basis = &basis;
  batch.cameraPos = s.cameraPos;
  batch.cameraCell = s.cameraCell;
  batch.shellRadius = s.shellRadius;
  TraceBatch(batch, pixels);
}

}  // namespace lumvex
