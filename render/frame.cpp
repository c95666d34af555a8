#include "renderer.h"

namespace lumvex {

// TODO: replace with a batched tracer; until then every frame goes through
// the per-pixel path.
void RenderFrame(const FrameState& s, uint8_t* pixels) { RenderFrameScalar(s, pixels); }

}  // namespace lumvex
