// A dispatch of its own over the same targets as the kernel (the same translation-unit
// settings and the renderer's public definitions), which Highway resolves the same way.
#include "hwy_i386.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "simdtarget.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simdtarget.h"

HWY_BEFORE_NAMESPACE();
namespace lumvex {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// The kernel's lanes are floats of a ScalableTag (tracer_simd.cpp), so its vectors are
// this wide.
void DescribeTarget(int64_t* target, int* vectorBits, bool* scalable) {
  *target = HWY_TARGET;
  *vectorBits = static_cast<int>(hn::Lanes(hn::ScalableTag<float>()) * 32);
  *scalable = HWY_HAVE_SCALABLE != 0;
}

}  // namespace HWY_NAMESPACE
}  // namespace lumvex
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lumvex {

HWY_EXPORT(DescribeTarget);

SimdTarget TracerTarget() {
  int64_t target = 0;
  SimdTarget out;
  HWY_DYNAMIC_DISPATCH(DescribeTarget)(&target, &out.vectorBits, &out.scalable);
  out.name = hwy::TargetName(target);
  return out;
}

std::vector<std::string> BuiltTracerTargets() {
  std::vector<std::string> names;
  // The lowest bit is the best target.
  for (int64_t left = HWY_TARGETS; left != 0; left &= left - 1) {
    names.emplace_back(hwy::TargetName(left & -left));
  }
  return names;
}

std::string TracerTargetsText() {
  std::string text = "SIMD targets:";
  for (const std::string& name : BuiltTracerTargets()) text += " " + name;
  const SimdTarget runs = TracerTarget();
  text += "\nthis CPU runs: " + runs.name;
  if (runs.scalable) text += ", " + std::to_string(runs.vectorBits) + "-bit vectors";
  return text + "\n";
}

}  // namespace lumvex
#endif  // HWY_ONCE
