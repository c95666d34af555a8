// Frames spread over the fly-through, for comparing tracers: the shell's whole swing, the
// frames on cell faces and those past 2^24 where the camera has stopped moving.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "renderer.h"

namespace lumvex::test {

// The states of every `every`-th of the first 3,600 frames (the shell's whole swing and a
// tenth of a turn; every 36th: about a hundred), the frames on cell faces (29, 59, 89),
// and frames 16,777,215 to 16,777,219, named "frame N".
inline std::vector<std::pair<std::string, CameraState>> SpreadFrames(int every) {
  std::vector<std::pair<std::string, CameraState>> frames;
  CameraState s;
  for (int n = 0; n < 3600; ++n) {
    s.Advance();
    if (n % every == 0 || n == 29 || n == 59 || n == 89)
      frames.emplace_back("frame " + std::to_string(n), s);
  }
  // Frame 16,777,215 onwards: y has reached -2^24, where subtracting one
  // leaves it unchanged. The angles are those accumulated by then.
  CameraState far;
  far.cameraPos = {15.0f, -16777215.0f, 0.0f};
  far.angleZ = 4812.21f;
  far.angleY = 16103.6f;
  far.shellPhase = 71853.4f;
  far.frameCount = 16777215;
  for (int n = 0; n < 5; ++n) {
    far.Advance();
    frames.emplace_back("frame " + std::to_string(16777215 + n), far);
  }
  return frames;
}

}  // namespace lumvex::test
