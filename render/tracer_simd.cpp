// The SIMD kernel of the batched tracer, compiled once for every Highway
// target and chosen at run time by the CPU's features.
//
// Persistent lanes: each lane holds the whole state of one ray and performs
// exactly TracePixel's single-precision operations on it (adds, subtracts,
// multiplies, divides, compares and selects; never a fused multiply-add, an
// approximate reciprocal or a reassociation). Where a ray sits in a vector,
// and when it starts, cannot change its bytes.
//
// What differs from TracePixel is how a sample's stopping scale is found:
// not by trying the scales 1, 2, 4, ... 64 in turn, but from the float
// exponent of exact differences (see SampleScale).
//
// The work is organised for a core that runs few branches: three vectors
// of lanes step in turn (their dependency chains overlap) for a block of
// twelve samples, with no branch that depends on the lanes' values. A lane
// whose ray hits, or whose march in the cell is over, stops under a mask
// until the block ends; then, for every vector at once, the stopped lanes
// cross into their next cell and the ended rays' lanes take new rays, set
// up ahead in chunks. Each ended ray leaves its class and sample count in
// its pixel, and one vector pass over the pixels shades them at the end.

#include "hwy_i386.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tracer_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "renderer.h"
#include "tracer_batch.h"

#ifndef LUMVEX_TRACER_SIMD_SHARED
#define LUMVEX_TRACER_SIMD_SHARED
namespace lumvex::batch {

constexpr float kCellEdge = 30.0f;
constexpr float kMarchOvershoot = 32.0f;
constexpr float kMaxCells = 100.0f;
constexpr float kMaxCellSamples = 100.0f;
// The march step after stopping at scale s is (s / 2) * 0.57735026 * 0.5;
// s is a power of two, so that is exactly s times this constant, and the
// product's bits are the sum of the two numbers' bits less those of 1.0
// (the exponents add, the mantissa is the constant's).
constexpr float kStepPerScale = 0.57735026f * 0.25f;
constexpr int32_t kStepBitsOffset =
    std::bit_cast<int32_t>(kStepPerScale) - std::bit_cast<int32_t>(1.0f);
// Rays start in cells within 100 of the camera cell; with the camera cell
// inside +-2^26, 30 * cell + 15 stays far inside the 32-bit range.
constexpr int32_t kCellLimit = 1 << 26;
// The shell tests stay exact for radii up to this size in magnitude (see
// SampleScale).
constexpr float kRadiusLimit = 4096.0f;

// The per-batch values every lane shares.
struct Camera {
  float pos[3];
  int32_t centre[3];  // 30 * cameraCell + 15: the first cell's centre
  float offset[3];    // pos relative to that centre
  float upperPlane[3], lowerPlane[3];
  float radius;
  float shellCut;  // radius + 5.25, see SampleScale
};

inline Camera MakeCamera(const RayBatch& b) {
  Camera c;
  const float pos[3] = {b.cameraPos.x, b.cameraPos.y, b.cameraPos.z};
  const int32_t cell[3] = {b.cameraCell.x, b.cameraCell.y, b.cameraCell.z};
  for (int a = 0; a < 3; ++a) {
    c.pos[a] = pos[a];
    c.centre[a] = 30 * cell[a] + 15;
    c.offset[a] = pos[a] - GridCoordinate(cell[a], 15);
    c.upperPlane[a] = GridCoordinate(cell[a], 30);
    c.lowerPlane[a] = GridCoordinate(cell[a], 0);
  }
  c.radius = b.shellRadius;
  c.shellCut = b.shellRadius + 5.25f;
  return c;
}

// Pixels are written as 32-bit words, blue in the lowest byte.
static_assert(std::endian::native == std::endian::little);

// kLaneRanks.rank[m][i]: how many of lanes 0 ... i - 1 are set in the 8-bit
// mask m. When the lanes of m all take new rays at once, lane i takes the
// rank[m][i]-th of them.
struct LaneRanks {
  uint8_t rank[256][8];
  constexpr LaneRanks() : rank() {
    for (int m = 0; m < 256; ++m) {
      for (int i = 0, r = 0; i < 8; ++i) {
        rank[m][i] = static_cast<uint8_t>(r);
        r += (m >> i) & 1;
      }
    }
  }
};
inline constexpr LaneRanks kLaneRanks;

}  // namespace lumvex::batch
#endif  // LUMVEX_TRACER_SIMD_SHARED

HWY_BEFORE_NAMESPACE();
namespace lumvex {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using namespace lumvex::batch;  // NOLINT

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using MF = hn::Mask<DF>;

// SVE's vectors and masks are sizeless: no struct member or array element
// may have their types. Where the kernel keeps vectors in structs and
// arrays, it keeps HF, HI and HM: on SVE targets values held in memory,
// loaded where they are used; elsewhere the vectors and masks themselves.
#if HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE2 || HWY_TARGET == HWY_SVE_256 || \
    HWY_TARGET == HWY_SVE2_128
template <class D>
class Held {
 public:
  Held() = default;
  Held(hn::Vec<D> v) { hn::Store(v, D(), lanes_); }  // NOLINT: stands for the vector
  operator hn::Vec<D>() const { return hn::Load(D(), lanes_); }

 private:
  HWY_ALIGN hn::TFromD<D> lanes_[hn::MaxLanes(D())];
};
class HeldMask {
 public:
  HeldMask() = default;
  HeldMask(MF m) : lanes_(hn::VecFromMask(DF(), m)) {}  // NOLINT: stands for the mask
  operator MF() const { return hn::MaskFromVec(VF(lanes_)); }

 private:
  Held<DF> lanes_;
};
using HF = Held<DF>;
using HI = Held<DI>;
using HM = HeldMask;
#else
using HF = VF;
using HI = VI;
using HM = MF;
#endif

constexpr size_t kMaxLanes = hn::MaxLanes(DF());
// Rays are set up in chunks of this many, ahead of the lanes that take them.
constexpr int kChunk = 256;
static_assert(kChunk % kMaxLanes == 0);

// ---------------------------------------------------------------------------
// Set-up of a ray, kChunk rays at a time, into struct-of-arrays form.

struct Chunk {
  HWY_ALIGN float dir[3][kChunk];
  HWY_ALIGN float tDelta[3][kChunk];
  HWY_ALIGN float tMax[3][kChunk];
  HWY_ALIGN float limit[kChunk];  // exitT + 32 of the first cell
  int first = 0;                  // ray index of slot 0
};

// std::fmin: a NaN operand is ignored.
HWY_INLINE VF FMin(VF a, VF b) {
  return hn::IfThenElse(hn::IsNaN(a), b, hn::IfThenElse(hn::Lt(b, a), b, a));
}

// Loads the directions of rays first ... first + lanes - 1 (zeros past the
// end of the batch), turned by the batch's basis when it has one.
HWY_INLINE void LoadDirections(const RayBatch& b, int first, HF (&d)[3]) {
  const DF df;
  const int n = static_cast<int>(hn::Lanes(df));
  const float* src = b.directions + 3 * static_cast<ptrdiff_t>(first);
  HWY_ALIGN float tail[3 * kMaxLanes] = {};
  if (first + n > b.count) {
    std::memcpy(tail, src, sizeof(float) * 3 * static_cast<size_t>(b.count - first));
    src = tail;
  }
  VF r0, r1, r2;
  hn::LoadInterleaved3(df, src, r0, r1, r2);
  if (b.basis == nullptr) {
    d[0] = r0, d[1] = r1, d[2] = r2;
    return;
  }
  // ToWorld: x * left + y * forward + z * up, added in that order.
  const CameraBasis& m = *b.basis;
  auto turn = [&](float left, float forward, float up) {
    return hn::Add(hn::Add(hn::Mul(hn::Set(df, left), r0), hn::Mul(hn::Set(df, forward), r1)),
                   hn::Mul(hn::Set(df, up), r2));
  };
  d[0] = turn(m.left.x, m.forward.x, m.up.x);
  d[1] = turn(m.left.y, m.forward.y, m.up.y);
  d[2] = turn(m.left.z, m.forward.z, m.up.z);
}

// TracePixel's set-up of the traversal for the rays of one chunk.
HWY_NOINLINE void SetUpChunk(const RayBatch& b, const Camera& cam, int first, Chunk& c) {
  const DF df;
  const int n = static_cast<int>(hn::Lanes(df));
  c.first = first;
  for (int j = 0; j < kChunk && first + j < b.count; j += n) {
    HF d[3], tMax[3];
    LoadDirections(b, first + j, d);
    for (int a = 0; a < 3; ++a) {
      const VF dir = d[a];
      const VF inv = hn::Div(hn::Set(df, 1.0f), dir);
      // Zero of either sign and NaN step downwards, towards the lower plane.
      const VF plane = hn::IfThenElse(hn::Gt(dir, hn::Zero(df)), hn::Set(df, cam.upperPlane[a]),
                                      hn::Set(df, cam.lowerPlane[a]));
      tMax[a] = hn::Mul(inv, hn::Sub(plane, hn::Set(df, cam.pos[a])));
      hn::Store(d[a], df, c.dir[a] + j);
      hn::Store(hn::Abs(hn::Mul(hn::Set(df, kCellEdge), inv)), df, c.tDelta[a] + j);
      hn::Store(tMax[a], df, c.tMax[a] + j);
    }
    const VF exitT = FMin(tMax[0], FMin(tMax[1], tMax[2]));
    hn::Store(hn::Add(exitT, hn::Set(df, kMarchOvershoot)), df, c.limit + j);
  }
}

// ---------------------------------------------------------------------------
// The stopping scale of one sample.

// The scale at which ScaleTest's loop stops for a test "distance < bound + s"
// given d = distance - bound: the smallest s = 2^k (k = 0 ... 6) with d < s,
// and 64 when there is none (64 also stands for "no class": both step the
// same). For d >= 1 that is 2 to the power (exponent of d) + 1: clamping d
// to [0.5, 32] and adding one to its exponent field gives it. Min returns
// its second operand for a NaN d on every target, so NaN gives 64.
HWY_INLINE VF StopScale(DF df, VF d) {
  const DI di;
  const VF c = hn::Max(hn::Min(d, hn::Set(df, 32.0f)), hn::Set(df, 0.5f));
  const VI exponent = hn::And(hn::BitCast(di, c), hn::Set(di, 0x7F800000));
  return hn::BitCast(df, hn::Add(exponent, hn::Set(di, 0x00800000)));
}

// The distances that ScaleTest's tests compare, of a sample relative to
// its cell centre: L1, the nearest corner's Lc and M, each summed left to
// right.
struct Distances {
  HF l1, lc, m;
};

HWY_INLINE Distances DistancesOf(DF df, VF px, VF py, VF pz) {
  const VF ax = hn::Abs(px), ay = hn::Abs(py), az = hn::Abs(pz);
  // Folding x, y, z onto the nearest corner gives the smallest of the eight
  // corner distances exactly: on each axis that corner's term |a - 15| is
  // the smaller of the two, and float addition is monotone.
  const VF k15 = hn::Set(df, 15.0f);
  return {hn::Add(hn::Add(ax, ay), az),
          hn::Add(hn::Add(hn::Abs(hn::Sub(ax, k15)), hn::Abs(hn::Sub(ay, k15))),
                  hn::Abs(hn::Sub(az, k15))),
          hn::Add(hn::Add(hn::Abs(hn::Sub(ax, az)), hn::Abs(hn::Sub(ay, ax))),
                  hn::Abs(hn::Sub(az, ay)))};
}

// The scale at which ScaleTest stops for the sample p; 1 means a hit.
//
// The tests at scale s, with L1, Lc (the nearest corner) and M:
//   core and corner  min(L1, Lc) < s + 7.5
//   rod              M < s + 3.75
//   shell            M < s + 7.5 and R + s < L1 < (R + s) + 5
// Each bound s + 7.5 and s + 3.75 is exact in float, and so are the
// differences min(L1, Lc) - 7.5 and M - 3.75 (and M - 7.5) wherever they
// could be below 64 (Sterbenz below 15, multiples of the operands' spacing
// above), so "distance < s + bound" is "difference < s", and the first scale
// passing it is StopScale of the difference. The core, corner and rod tests
// are all monotone in s, so their first passing scale is StopScale of the
// smallest difference.
//
// The shell passes on scales from the first s where both M < s + 7.5 and
// L1 < (R + s) + 5 hold (K) up to the last one where R + s < L1 holds; it
// passes at all iff R + K < L1. L1 - (R + 5.25) estimates the second bound's
// first scale: that bound is above R + s + 5 - 2^-10 and below
// R + 2s + 5 - 2^-10 for every radius up to 4096, so the estimate is never
// above the true first scale and at most one below it. One test of the
// bound at the estimate decides between K and 2K.
HWY_INLINE VF SampleScale(DF df, VF px, VF py, VF pz, VF radius, VF shellCut) {
  const Distances dist = DistancesOf(df, px, py, pz);
  const VF l1 = dist.l1, lc = dist.lc, m = dist.m;
  // L1 and Lc are NaN together and never -0, so Min is the scalar select.
  // In the minimum of the differences a NaN goes with an infinite partner;
  // StopScale maps both to 64.
  const VF k7p5 = hn::Set(df, 7.5f);
  const VF base =
      StopScale(df, hn::Min(hn::Sub(hn::Min(l1, lc), k7p5), hn::Sub(m, hn::Set(df, 3.75f))));

  const VF shell = StopScale(df, hn::Max(hn::Sub(m, k7p5), hn::Sub(l1, shellCut)));
  const VF lower = hn::Add(radius, shell);
  const MF belowUpper = hn::Lt(l1, hn::Add(lower, hn::Set(df, 5.0f)));
  // Twice the scale: one more in the exponent field.
  const VF twice = hn::BitCast(df, hn::Add(hn::BitCast(DI(), shell), hn::Set(DI(), 0x00800000)));
  const VF shellScale = hn::IfThenElse(belowUpper, shell, twice);
  const MF inBand = hn::Lt(hn::Add(radius, shellScale), l1);
  // A shell scale of 128 (none up to 64) never wins against base <= 64.
  return hn::IfThenElse(inBand, hn::Min(base, shellScale), base);
}

// ---------------------------------------------------------------------------
// Lanes

// The state of one vector of lanes, one ray in each.
struct Lanes {
  // Declared, so that it is compiled with the target's options: GCC compiles an
  // implicit constructor without them, and then refuses to inline NEON's vector
  // constructors into it.
  Lanes() {}

  // Read and written by every step.
  HF t;      // the ray parameter of the lane's next sample
  HI total;  // samples the ray has taken
  HM live;   // lanes that take a sample at the next step
  HM hit;    // lanes whose last sample hit; frozen until their ray is ended
  // Read by every step, written by crossings and refills.
  HF limit;  // exitT + 32 of the current cell
  HI cap;    // the value of total at which the cell's 100 samples are used up
  HF offset[3], dir[3];
  // Crossings only.
  HF tMax[3], tDelta[3];
  HI centre[3];  // 30 * cell + 15 of the current cell
  HF cellsVisited;
  HI ray;  // the ray's index in the batch; -1 for a parked lane
};

HWY_INLINE MF LaneMask(size_t i) {
  const DF df;
  const DI di;
  return hn::RebindMask(df, hn::Eq(hn::Iota(di, 0), hn::Set(di, static_cast<int32_t>(i))));
}

// The lanes' sample relative to their cell centre: offset + t * dir.
HWY_INLINE void SamplePoint(const Lanes& s, HF (&p)[3]) {
  for (int a = 0; a < 3; ++a) p[a] = hn::Add(s.offset[a], hn::Mul(s.t, s.dir[a]));
}

// The tMax that the next crossing takes: CrossingAxis's choice.
HWY_INLINE VF NextExit(const HF (&tMax)[3]) {
  return hn::IfThenElse(hn::And(hn::Lt(tMax[0], tMax[1]), hn::Lt(tMax[0], tMax[2])), tMax[0],
                        hn::IfThenElse(hn::Lt(tMax[1], tMax[2]), tMax[1], tMax[2]));
}

// One sample of every live lane. A lane that hits, or whose march in the
// cell is over (t has reached exitT + 32, or NaN, or the cell's 100 samples
// are taken), stops being live; it keeps its t and its count until the
// next maintenance. All lanes compute, only live lanes change.
//
// With kCheckCap, lanes may reach their sample cap, and the lanes that hit
// are collected in s.hit. Without it, no lane can reach its cap in this
// step, so a frozen lane with t < limit is one that hit (HitsOfBlock): a
// lane frozen for a crossing has a t that failed that test.
template <bool kCheckCap>
HWY_INLINE void Step(Lanes& s, VF radius, VF shellCut) {
  const DF df;
  const DI di;
  HF p[3];
  SamplePoint(s, p);
  const VF scale = SampleScale(df, p[0], p[1], p[2], radius, shellCut);
  const MF hit = hn::Eq(scale, hn::Set(df, 1.0f));
  const VF step = hn::BitCast(df, hn::Add(hn::BitCast(di, scale), hn::Set(di, kStepBitsOffset)));
  const VF t = hn::Add(s.t, step);
  // A mask as a vector is -1 in its lanes.
  s.total = hn::Sub(s.total, hn::BitCast(di, hn::VecFromMask(df, s.live)));
  MF goOn = hn::Lt(t, s.limit);
  if (kCheckCap) {
    goOn = hn::And(goOn, hn::RebindMask(df, hn::Lt(s.total, s.cap)));
    s.hit = hn::Or(s.hit, hn::And(s.live, hit));
  }
  // A lane that stops for a crossing may keep the advanced t (the crossing
  // sets t anew), so t does not wait for the tests of the new t; a lane
  // that hit keeps the t of its hit.
  const MF moved = hn::AndNot(hit, s.live);
  s.t = hn::IfThenElse(moved, t, s.t);
  s.live = hn::And(moved, goOn);
}

// The lanes that hit during a block of Step<false>: frozen with t < limit.
// A lane that was live at its hit had t < limit; one frozen for a crossing
// has not (also when it was frozen before the block).
HWY_INLINE MF HitsOfBlock(const Lanes& s) { return hn::AndNot(s.live, hn::Lt(s.t, s.limit)); }

// Whether some lane could use up its cell's 100 samples within `steps`.
HWY_INLINE bool NearCap(const Lanes& s, int steps) {
  const DI di;
  // A lane with exactly `steps` samples left must stop at the last of them.
  return !hn::AllFalse(di, hn::Lt(hn::Sub(s.cap, s.total), hn::Set(di, steps + 1)));
}

// TracePixel's crossing into the next cell, for the lanes of m.
HWY_INLINE void Cross(Lanes& s, MF m, const Camera& cam) {
  const DF df;
  const DI di;
  const MF xBeforeY = hn::Lt(s.tMax[0], s.tMax[1]);
  const MF xBeforeZ = hn::Lt(s.tMax[0], s.tMax[2]);
  const MF yBeforeZ = hn::Lt(s.tMax[1], s.tMax[2]);
  const MF onX = hn::And(xBeforeY, xBeforeZ);
  const HM axis[3] = {hn::And(m, onX), hn::And(m, hn::AndNot(onX, yBeforeZ)),
                      hn::AndNot(hn::Or(onX, yBeforeZ), m)};
  for (int a = 0; a < 3; ++a) {
    const MF on = axis[a];
    s.t = hn::IfThenElse(on, s.tMax[a], s.t);
    s.tMax[a] = hn::IfThenElse(on, hn::Add(s.tMax[a], s.tDelta[a]), s.tMax[a]);
    // Zero of either sign and NaN step downwards.
    const VI step = hn::IfThenElse(hn::RebindMask(di, hn::Gt(VF(s.dir[a]), hn::Zero(df))),
                                   hn::Set(di, 30), hn::Set(di, -30));
    s.centre[a] = hn::IfThenElse(hn::RebindMask(di, on), hn::Add(s.centre[a], step), s.centre[a]);
    s.offset[a] = hn::IfThenElse(
        on, hn::Sub(hn::Set(df, cam.pos[a]), hn::ConvertTo(df, s.centre[a])), s.offset[a]);
  }
  s.limit = hn::IfThenElse(m, hn::Add(NextExit(s.tMax), hn::Set(df, kMarchOvershoot)), s.limit);
  s.cap = hn::IfThenElse(hn::RebindMask(di, m), hn::Add(s.total, hn::Set(di, 100)), s.cap);
  s.cellsVisited = hn::IfThenElse(m, hn::Add(s.cellsVisited, hn::Set(df, 1.0f)), s.cellsVisited);
}

// What an ended ray leaves in its pixel until FinishPixels shades it: its
// HitClass (None for a ray that left its 100th cell) above its sample count.
HWY_INLINE VI EndWords(const Lanes& s, MF dead, const Camera& cam) {
  const DF df;
  const DI di;
  HF p[3];
  SamplePoint(s, p);
  // The tests at scale 1, in ScaleTest's order; a hit that passes none of
  // the first three is a Rod.
  const Distances dist = DistancesOf(df, p[0], p[1], p[2]);
  const VF l1 = dist.l1, lc = dist.lc, m = dist.m;
  const VF bound = hn::Set(df, 8.5f);
  const VF inner = hn::Set(df, cam.radius + 1.0f);
  const MF shell = hn::And(
      hn::Lt(m, bound), hn::And(hn::Lt(inner, l1), hn::Lt(l1, hn::Add(inner, hn::Set(df, 5.0f)))));
  auto code = [&](HitClass c) { return hn::Set(di, static_cast<int32_t>(c) << 16); };
  VI word = hn::IfThenElse(hn::RebindMask(di, shell), code(HitClass::Shell), code(HitClass::Rod));
  word = hn::IfThenElse(hn::RebindMask(di, hn::Lt(lc, bound)), code(HitClass::Corner), word);
  word = hn::IfThenElse(hn::RebindMask(di, hn::Lt(l1, bound)), code(HitClass::Core), word);
  word = hn::IfThenZeroElse(hn::RebindMask(di, dead), word);
  return hn::Or(word, s.total);
}

void FinishPixels(uint8_t* pixels, int count);

class Tracer {
 public:
  Tracer(const RayBatch& b, uint8_t* pixels, RayRuns& runs)
      : b_(b), cam_(MakeCamera(b)), pixels_(pixels), runs_(runs) {}

  // Returns the lane-steps run.
  int64_t Run() {
    const DF df;
    const VF radius = hn::Set(df, cam_.radius), shellCut = hn::Set(df, cam_.shellCut);
    TakeRun();
    for (Lanes& s : s_) Start(s);
    int64_t laneSteps = 0;
    while (active_ > 0) {
      // Lanes that stop within the block wait for its end; the groups are
      // independent chains, so their steps overlap. Blocks in which no lane
      // can reach its sample cap skip that test.
      bool nearCap = false;
      for (const Lanes& s : s_) nearCap = nearCap || NearCap(s, kStepsPerBlock);
      if (nearCap) {
        Block<true>(radius, shellCut);
      } else {
        Block<false>(radius, shellCut);
        for (Lanes& s : s_) s.hit = HitsOfBlock(s);
      }
      Maintain();
      laneSteps += kStepsPerBlock * kGroups * static_cast<int64_t>(hn::Lanes(df));
    }
    FinishDoneRuns();
    return laneSteps;
  }

 private:
  template <bool kCheckCap>
  void Block(VF radius, VF shellCut) {
    for (int k = 0; k < kStepsPerBlock; ++k) {
      for (Lanes& s : s_) Step<kCheckCap>(s, radius, shellCut);
    }
  }

  static constexpr int kStepsPerBlock = 12;
  static constexpr int kGroups = 3;

  void Start(Lanes& s) {
    const DF df;
    const DI di;
    s.t = s.limit = s.cellsVisited = hn::Zero(df);
    s.total = s.cap = hn::Zero(di);
    s.live = s.hit = hn::FirstN(df, 0);
    for (int a = 0; a < 3; ++a) {
      s.offset[a] = s.dir[a] = s.tMax[a] = s.tDelta[a] = hn::Zero(df);
      s.centre[a] = hn::Zero(di);
    }
    s.ray = hn::Set(di, -1);
    for (size_t i = 0; i < hn::Lanes(df); ++i) Refill(s, i);
  }

  // Crosses the lanes whose march in the cell is over into their next
  // cell, and ends the rays that hit or left their 100th cell. Every group
  // crosses (few have no lane to cross); a group with no ended ray skips
  // the ending (see EndRays).
  void Maintain() {
    const DF df;
    HM ended[kGroups], dead[kGroups];
    bool any = false;
    for (int g = 0; g < kGroups; ++g) {
      Lanes& s = s_[g];
      const MF cross = hn::AndNot(s.hit, hn::Not(s.live));
      Cross(s, cross, cam_);
      dead[g] = hn::And(cross, hn::Eq(s.cellsVisited, hn::Set(df, kMaxCells)));
      // A lane whose new cell takes no sample stays frozen and crosses again.
      s.live = hn::Or(s.live, hn::AndNot(dead[g], hn::And(cross, hn::Lt(s.t, s.limit))));
      ended[g] = hn::Or(s.hit, dead[g]);
      any = any || !hn::AllFalse(df, ended[g]);
    }
    if (any) EndRays(ended, dead);
  }

  // Leaves each ended ray's word in its pixel and gives its lane a new ray.
  void EndRays(const HM (&ended)[kGroups], const HM (&dead)[kGroups]) {
    const DF df;
    const DI di;
    const size_t n = hn::Lanes(df);
    for (int g = 0; g < kGroups; ++g) {
      Lanes& s = s_[g];
      // About one group in three has no ended ray: it skips the class
      // tests, the writes and the refill, which cost about as much as
      // three of its steps.
      if (hn::AllFalse(df, ended[g])) continue;
      // Every lane with a ray writes its word; only an ended ray's word is
      // final, the others are written again when their rays end.
      HWY_ALIGN int32_t words[kMaxLanes], rays[kMaxLanes];
      hn::Store(EndWords(s, dead[g], cam_), di, words);
      hn::Store(s.ray, di, rays);
      for (size_t i = 0; i < n; ++i) {
        uint8_t* to = rays[i] >= 0 ? pixels_ + 4 * static_cast<ptrdiff_t>(rays[i]) : scratch_;
        std::memcpy(to, &words[i], 4);
      }
      RefillLanes(s, ended[g]);
    }
    FinishDoneRuns();
  }

  // Gives each lane of m the next ray of the batch. Up to 8 lanes take
  // consecutive set-up rays in one permutation per field; near the end of
  // the batch, and for wider vectors, lane by lane.
  void RefillLanes(Lanes& s, MF m) {
    const DF df;
    const DI di;
    const size_t n = hn::Lanes(df);
    uint8_t maskBits[8] = {};
    hn::StoreMaskBits(df, m, maskBits);
    const int count = static_cast<int>(hn::CountTrue(df, m));
    if (kMaxLanes > 8 || next_ + count > end_) {
      for (size_t i = 0; i < n; ++i) {
        if ((maskBits[i / 8] >> (i % 8)) & 1) Refill(s, i);
      }
      return;
    }
    if (next_ + static_cast<int>(n) > chunk_.first + kChunk) SetUpChunk(b_, cam_, next_, chunk_);
    const int slot = next_ - chunk_.first;
    const VI rank =
        hn::PromoteTo(di, hn::LoadU(hn::Rebind<uint8_t, DI>(), kLaneRanks.rank[maskBits[0]]));
    const auto lane = hn::IndicesFromVec(df, rank);
    const auto mi = hn::RebindMask(di, m);
    auto fresh = [&](const float* from, VF old) {
      return hn::IfThenElse(m, hn::TableLookupLanes(hn::LoadU(df, from + slot), lane), old);
    };
    s.t = hn::IfThenZeroElse(m, VF(s.t));
    s.total = hn::IfThenZeroElse(mi, VI(s.total));
    s.cap = hn::IfThenElse(mi, hn::Set(di, 100), s.cap);
    s.cellsVisited = hn::IfThenZeroElse(m, VF(s.cellsVisited));
    s.limit = fresh(chunk_.limit, s.limit);
    for (int a = 0; a < 3; ++a) {
      s.offset[a] = hn::IfThenElse(m, hn::Set(df, cam_.offset[a]), s.offset[a]);
      s.dir[a] = fresh(chunk_.dir[a], s.dir[a]);
      s.tMax[a] = fresh(chunk_.tMax[a], s.tMax[a]);
      s.tDelta[a] = fresh(chunk_.tDelta[a], s.tDelta[a]);
      s.centre[a] = hn::IfThenElse(mi, hn::Set(di, cam_.centre[a]), s.centre[a]);
    }
    s.ray = hn::IfThenElse(mi, hn::Add(hn::Set(di, next_), rank), s.ray);
    s.hit = hn::AndNot(m, s.hit);
    // A ray's first cell takes a sample unless t = 0 is already past its
    // limit; then the lane crosses at the next maintenance.
    s.live = hn::Or(hn::AndNot(m, s.live), hn::And(m, hn::Lt(hn::Zero(df), s.limit)));
    next_ += count;
  }

  // Gives lane i the next ray of the batch, or parks it.
  void Refill(Lanes& s, size_t i) {
    const DF df;
    const DI di;
    const MF m = LaneMask(i);
    s.hit = hn::AndNot(m, s.hit);
    s.live = hn::AndNot(m, s.live);
    const auto mInt = hn::RebindMask(di, m);
    const bool hadRay = hn::ExtractLane(VI(s.ray), i) >= 0;
    if (next_ >= end_ && !TakeRun()) {
      if (hadRay) --active_;
      Park(s, m);
      s.ray = hn::IfThenElse(mInt, hn::Set(di, -1), s.ray);
      return;
    }
    if (!hadRay) ++active_;
    if (next_ >= chunk_.first + kChunk) SetUpChunk(b_, cam_, next_, chunk_);
    const int slot = next_ - chunk_.first;
    const MF mi = m;
    s.t = hn::IfThenZeroElse(mi, VF(s.t));
    s.total = hn::IfThenZeroElse(mInt, VI(s.total));
    s.cap = hn::IfThenElse(mInt, hn::Set(di, 100), s.cap);
    s.cellsVisited = hn::IfThenZeroElse(mi, VF(s.cellsVisited));
    s.limit = hn::IfThenElse(mi, hn::Set(df, chunk_.limit[slot]), s.limit);
    for (int a = 0; a < 3; ++a) {
      s.offset[a] = hn::IfThenElse(mi, hn::Set(df, cam_.offset[a]), s.offset[a]);
      s.dir[a] = hn::IfThenElse(mi, hn::Set(df, chunk_.dir[a][slot]), s.dir[a]);
      s.tMax[a] = hn::IfThenElse(mi, hn::Set(df, chunk_.tMax[a][slot]), s.tMax[a]);
      s.tDelta[a] = hn::IfThenElse(mi, hn::Set(df, chunk_.tDelta[a][slot]), s.tDelta[a]);
      s.centre[a] = hn::IfThenElse(mInt, hn::Set(di, cam_.centre[a]), s.centre[a]);
    }
    // The first cell takes its first sample unless t = 0 is already past
    // its limit; then the lane crosses at the next maintenance.
    if (0.0f < chunk_.limit[slot]) s.live = hn::Or(s.live, m);
    s.ray = hn::IfThenElse(mInt, hn::Set(di, next_++), s.ray);
  }

  // Makes the next run of rays the one the lanes take from, and sets up its first chunk;
  // false when no run is left. The source is not asked again once it has none.
  bool TakeRun() {
    const RayRun run = drained_ ? RayRun{} : runs_.Take();
    if (run.first >= run.end) {
      drained_ = true;
      next_ = end_ = 0;
      return false;
    }
    next_ = run.first;
    end_ = run.end;
    taken_.push_back(run);
    SetUpChunk(b_, cam_, next_, chunk_);
    return true;
  }

  // Shades the pixels of the taken runs whose rays have all ended, oldest first, and tells
  // the source of each. A run is done once all its rays have been given to lanes (it is
  // not the current run, or that is used up) and no lane holds one of them any more.
  void FinishDoneRuns() {
    const DI di;
    while (firstOpen_ < taken_.size()) {
      const RayRun run = taken_[firstOpen_];
      if (firstOpen_ + 1 == taken_.size() && next_ < end_) return;
      for (const Lanes& s : s_) {
        const VI ray = s.ray;
        const auto in =
            hn::AndNot(hn::Lt(ray, hn::Set(di, run.first)), hn::Lt(ray, hn::Set(di, run.end)));
        if (!hn::AllFalse(di, in)) return;
      }
      FinishPixels(pixels_ + 4 * static_cast<ptrdiff_t>(run.first), run.end - run.first);
      runs_.Finished(run);
      ++firstOpen_;
    }
  }

  // A parked lane stays live and never stops: it stands at (1e30, 0, 0),
  // far from every shape and off the diagonals, without a direction, with
  // an infinite march limit and a sample cap it never reaches.
  void Park(Lanes& s, MF m) {
    const DF df;
    const DI di;
    s.live = hn::Or(s.live, m);
    s.t = hn::IfThenZeroElse(m, VF(s.t));
    s.limit = hn::IfThenElse(m, hn::Set(df, HUGE_VALF), s.limit);
    s.cap = hn::IfThenElse(hn::RebindMask(di, m), hn::Set(di, INT32_MAX), s.cap);
    s.total = hn::IfThenZeroElse(hn::RebindMask(di, m), VI(s.total));
    for (int a = 0; a < 3; ++a) {
      s.offset[a] = hn::IfThenElse(m, hn::Set(df, a == 0 ? 1e30f : 0.0f), s.offset[a]);
      s.dir[a] = hn::IfThenZeroElse(m, VF(s.dir[a]));
    }
  }

  const RayBatch& b_;
  const Camera cam_;
  uint8_t* const pixels_;
  RayRuns& runs_;
  std::vector<RayRun> taken_;
  size_t firstOpen_ = 0;  // the first run of taken_ not yet finished
  bool drained_ = false;
  Chunk chunk_;
  Lanes s_[kGroups];
  uint8_t scratch_[4];  // where lanes without a ray write their words
  int next_ = 0;  // the next ray of the current run
  int end_ = 0;   // one past the current run's last ray
  int active_ = 0;
};

// Turns the words that the tracer left in the pixels into blue, green, red
// and 0, as Shade does. 8192 / n and 4096 / n are formed in float: where
// they are below 256 (n > 32, n > 16), n is at most 10,000 and a quotient
// that is not a whole number lies at least 1 / n from one, far more than
// the float's rounding error, so truncating the float quotient gives the
// integer quotient.
void FinishPixels(uint8_t* pixels, int count) {
  const DF df;
  const DI di;
  const int n = static_cast<int>(hn::Lanes(di));
  int k = 0;
  for (; k + n <= count; k += n) {
    int32_t* words = reinterpret_cast<int32_t*>(pixels) + k;
    const VI word = hn::LoadU(di, words);
    const VI cls = hn::ShiftRight<16>(word);
    const VF steps = hn::ConvertTo(df, hn::Max(hn::And(word, hn::Set(di, 0xFFFF)), hn::Set(di, 1)));
    auto clamped = [&](float numerator) {
      return hn::Min(hn::ConvertTo(di, hn::Div(hn::Set(df, numerator), steps)), hn::Set(di, 255));
    };
    const VI v8 = clamped(8192.0f), v4 = clamped(4096.0f);
    auto is = [&](HitClass c) { return hn::Eq(cls, hn::Set(di, static_cast<int32_t>(c))); };
    // Rod: v4 grey; Shell: v4 / 2 grey; Core: v8 green; Corner: v8 red with
    // half as much green; None: black.
    const VI grey = hn::IfThenElse(is(HitClass::Rod), v4,
                                   hn::IfThenElseZero(is(HitClass::Shell), hn::ShiftRight<1>(v4)));
    const VI green = hn::IfThenElse(
        is(HitClass::Core), v8, hn::IfThenElse(is(HitClass::Corner), hn::ShiftRight<1>(v8), grey));
    const VI red =
        hn::IfThenElse(is(HitClass::Corner), v8, hn::IfThenZeroElse(is(HitClass::Core), grey));
    hn::StoreU(hn::Or(grey, hn::Or(hn::ShiftLeft<8>(green), hn::ShiftLeft<16>(red))), di, words);
  }
  for (; k < count; ++k) {
    int32_t word;
    std::memcpy(&word, pixels + 4 * k, 4);
    const Color c = Shade(static_cast<HitClass>(word >> 16), std::max(word & 0xFFFF, 1));
    WritePixel(pixels, k, c);
  }
}

}  // namespace

void StopScalesKernel(const Vec3f* points, int count, float shellRadius, int32_t* scales) {
  const DF df;
  const int n = static_cast<int>(hn::Lanes(df));
  const VF radius = hn::Set(df, shellRadius), shellCut = hn::Set(df, shellRadius + 5.25f);
  for (int k = 0; k < count; k += n) {
    HWY_ALIGN float xyz[3 * kMaxLanes] = {};
    HWY_ALIGN float out[kMaxLanes];
    std::memcpy(xyz, points + k, sizeof(Vec3f) * static_cast<size_t>(std::min(n, count - k)));
    VF x, y, z;
    hn::LoadInterleaved3(df, xyz, x, y, z);
    hn::Store(SampleScale(df, x, y, z, radius, shellCut), df, out);
    for (int i = 0; i < n && k + i < count; ++i) scales[k + i] = static_cast<int32_t>(out[i]);
  }
}

int64_t TraceRunsKernel(const RayBatch& batch, uint8_t* pixels, RayRuns& runs) {
  // Each run's pixels are shaded as its last ray ends.
  Tracer tracer(batch, pixels, runs);
  return tracer.Run();
}

}  // namespace HWY_NAMESPACE
}  // namespace lumvex
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lumvex {

HWY_EXPORT(TraceRunsKernel);
HWY_EXPORT(StopScalesKernel);

void StopScales(const Vec3f* points, int count, float shellRadius, int32_t* scales) {
  HWY_DYNAMIC_DISPATCH(StopScalesKernel)(points, count, shellRadius, scales);
}

bool BatchFitsKernel(const RayBatch& b) {
  using batch::kCellLimit;
  auto near = [](int32_t c) { return c >= -kCellLimit && c <= kCellLimit; };
  return near(b.cameraCell.x) && near(b.cameraCell.y) && near(b.cameraCell.z) &&
         std::fabs(b.shellRadius) <= batch::kRadiusLimit;
}

int64_t TraceRuns(const RayBatch& b, uint8_t* pixels, RayRuns& runs) {
  if (BatchFitsKernel(b)) return HWY_DYNAMIC_DISPATCH(TraceRunsKernel)(b, pixels, runs);
  for (RayRun run = runs.Take(); run.first < run.end; run = runs.Take()) {
    for (int k = run.first; k < run.end; ++k) {
      const float* r = b.directions + 3 * static_cast<ptrdiff_t>(k);
      const Vec3f d = b.basis ? ToWorld(*b.basis, r) : Vec3f{r[0], r[1], r[2]};
      WritePixel(pixels, k, TracePixel(b.cameraPos, b.cameraCell, d, b.shellRadius));
    }
    runs.Finished(run);
  }
  return 0;
}

int64_t TraceBatch(const RayBatch& b, uint8_t* pixels) {
  // The whole batch as one run.
  class Whole final : public RayRuns {
   public:
    explicit Whole(int count) : fLeft{0, count} {}
    RayRun Take() override { return std::exchange(fLeft, RayRun{}); }

   private:
    RayRun fLeft;
  } whole(b.count);
  return TraceRuns(b, pixels, whole);
}

}  // namespace lumvex
#endif  // HWY_ONCE
