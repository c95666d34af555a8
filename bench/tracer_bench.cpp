// Frames per second and nanoseconds per march sample of the literal tracer,
// the scalar TracePixel path and the batched tracer on each SIMD target, on
// one thread and one fixed set of frames; for the batched tracer also the
// share of its lane-steps that take a sample.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "literal_tracer.h"
#include "parallel_tracer.h"
#include "renderer.h"
#include "tracer_batch.h"

namespace lumvex::bench {
namespace {

// Frames 0, 150, ... 1,650 and 29 (the camera on a cell face): the shell
// through most of its swing, the camera through sixty cells.
struct FrameSet {
  std::vector<CameraState> frames;
  int64_t samples = 0;  // march samples of one pass over all frames
};

const FrameSet& Frames() {
  static const FrameSet set = [] {
    FrameSet fs;
    BuildRayTable();
    CameraState s;
    for (int n = 0; n <= 1650; ++n) {
      s.Advance();
      if (n % 150 == 0 || n == 29) fs.frames.push_back(s);
    }
    // Count the samples, and check once that the baseline gives the
    // program's bytes.
    std::vector<uint8_t> literal(kFrameBytes), scalar(kFrameBytes);
    for (const CameraState& f : fs.frames) {
      fs.samples += RenderFrameLiteral(f, literal.data());
      RenderFrameScalar(f, scalar.data());
      if (std::memcmp(literal.data(), scalar.data(), kFrameBytes) != 0) {
        std::fputs("literal tracer differs from TracePixel\n", stderr);
        std::exit(1);
      }
    }
    return fs;
  }();
  return set;
}

template <typename Render>
void RunFrames(benchmark::State& state, Render render) {
  const FrameSet& fs = Frames();
  std::vector<uint8_t> pixels(kFrameBytes);
  for (auto _ : state) {
    for (const CameraState& f : fs.frames) render(f, pixels.data());
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
  const double frames = static_cast<double>(fs.frames.size());
  state.counters["frames/s"] =
      benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ns/sample"] = benchmark::Counter(
      static_cast<double>(fs.samples) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Literal(benchmark::State& state) {
  RunFrames(state, [](const CameraState& f, uint8_t* px) { RenderFrameLiteral(f, px); });
}
BENCHMARK(Literal)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void Scalar(benchmark::State& state) { RunFrames(state, RenderFrameScalar); }
BENCHMARK(Scalar)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The share of lane-steps that take a sample: the frames' samples over the
// lane-steps the kernel ran for them.
double LanesInUse() {
  const FrameSet& fs = Frames();
  std::vector<uint8_t> pixels(kFrameBytes);
  int64_t laneSteps = 0;
  for (const CameraState& f : fs.frames) {
    const CameraBasis basis = f.Basis();
    laneSteps += TraceBatch(FrameBatch(f, basis), pixels.data());
  }
  return laneSteps > 0 ? static_cast<double>(fs.samples) / static_cast<double>(laneSteps) : 0.0;
}

void Batched(benchmark::State& state, int64_t target) {
  hwy::SetSupportedTargetsForTest(target);
  RunFrames(state, RenderFrame);
  state.counters["lanes used"] = LanesInUse();
  hwy::SetSupportedTargetsForTest(0);
}

// The frames traced by range(0) threads (the bench's own and workers), handing out runs of
// range(1) rays.
void Parallel(benchmark::State& state) {
  ParallelTracer tracer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  RunFrames(state, [&](const CameraState& f, uint8_t* px) { tracer.RenderFrame(f, px); });
}
BENCHMARK(Parallel)
    ->ArgNames({"threads", "rays"})
    ->ArgsProduct({{1, 2, 4, 8}, {64, 128, 256, 512, 1024}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();

// The same, each frame given with the one after it, as the frame loop gives them: the
// threads that run out of a frame's rays go on with the next frame's.
void ParallelAhead(benchmark::State& state) {
  ParallelTracer tracer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const FrameSet& fs = Frames();
  RunFrames(state, [&](const CameraState& f, uint8_t* px) {
    const size_t at = static_cast<size_t>(&f - fs.frames.data());
    tracer.RenderFrame(f, px, {}, &fs.frames[(at + 1) % fs.frames.size()]);
  });
}
BENCHMARK(ParallelAhead)
    ->ArgNames({"threads", "rays"})
    ->ArgsProduct({{1, 2, 4, 8}, {256, 512, 1024}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();

// The frame loop's other way to use more threads: whole frames traced each by one thread,
// range(0) of them at once (frame n + 1 and later traced while frame n is shown), and
// presented in order by the bench's thread, which copies each out as Paint() does. Each
// frame slot is traced only once the frame before it in that slot is presented.
void Pipelined(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const FrameSet& fs = Frames();
  const int slots = 2 * threads;
  std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(slots),
                                            std::vector<uint8_t>(kFrameBytes));
  std::vector<std::atomic<int64_t>> traced(static_cast<size_t>(slots));
  for (auto& t : traced) t.store(-1);
  std::atomic<int64_t> next{0}, presented{-1};
  std::atomic<bool> ending{false};
  auto work = [&] {
    for (int64_t n = next.fetch_add(1); !ending.load(); n = next.fetch_add(1)) {
      while (presented.load() < n - slots && !ending.load()) std::this_thread::yield();
      const size_t slot = static_cast<size_t>(n % slots);
      TraceBatch(FrameBatch(fs.frames[n % fs.frames.size()],
                            fs.frames[n % fs.frames.size()].Basis()),
                 buffers[slot].data());
      traced[slot].store(n);
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back(work);
  std::vector<uint8_t> shown(kFrameBytes);
  int64_t n = 0;
  for (auto _ : state) {
    for (size_t f = 0; f < fs.frames.size(); ++f, ++n) {
      const size_t slot = static_cast<size_t>(n % slots);
      while (traced[slot].load() != n) std::this_thread::yield();
      std::memcpy(shown.data(), buffers[slot].data(), kFrameBytes);
      presented.store(n);
    }
    benchmark::DoNotOptimize(shown.data());
  }
  ending.store(true);
  for (std::thread& w : workers) w.join();
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(fs.frames.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Pipelined)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();

// The cost of handing out a frame and waiting for it: a frame of one ray a thread.
void ParallelHandoff(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  ParallelTracer tracer(threads, 1);
  const FrameSet& fs = Frames();
  const CameraBasis basis = fs.frames[0].Basis();
  RayBatch batch = FrameBatch(fs.frames[0], basis);
  batch.count = threads;
  std::vector<uint8_t> pixels(kFrameBytes);
  for (auto _ : state) tracer.Trace(batch, pixels.data());
}
BENCHMARK(ParallelHandoff)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace lumvex::bench

int main(int argc, char** argv) {
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    const std::string name = std::string("Batched/") + hwy::TargetName(target);
    benchmark::RegisterBenchmark(name.c_str(), lumvex::bench::Batched, target)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
