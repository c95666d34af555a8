// Which SIMD targets the tracer's kernel was built for, and which of them it runs here:
// what a run's results and the programs' --version name, so that figures from different
// CPUs (or from an emulator) can be told apart.
#pragma once

#include <string>
#include <vector>

namespace lumvex {

struct SimdTarget {
  std::string name;  // Highway's name: "AVX3", "AVX2", "SSE4", "SVE2", "NEON", "SCALAR", ...
  int vectorBits = 0;  // the width of the vectors the kernel uses on this CPU
  // Whether that width is the CPU's own choice (SVE), not fixed by the target.
  bool scalable = false;
};

// Any thread. The target the kernel dispatches to on this CPU: the best one that both the
// build holds and the CPU runs. Asked of the dispatch itself, so that it names the code
// that traces.
SimdTarget TracerTarget();

// Any thread. The names of the targets the build holds, best first.
std::vector<std::string> BuiltTracerTargets();

// Any thread. The lines --version adds about them, each ending in a newline:
//   SIMD targets: AVX3 AVX2 SSE4 SSSE3 SCALAR
//   this CPU runs: AVX2
// with ", 512-bit vectors" after a scalable target.
std::string TracerTargetsText();

}  // namespace lumvex
