// What a frame costs the render thread to hand to a window (FBView::Paint into a window
// that is never shown), and what one picture of it costs the display thread (the
// compositor drawing the window's content at its size), at window sizes from the
// default to 4K. The first should not depend on the size; the second does, and is paid
// only once per picture shown.
#include <Window.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "fbview.h"
#include "kit/backingstore.h"

namespace {

constexpr int kFrameWidth = 200, kFrameHeight = 100;

// A hidden window whose content area is `width` x `height`, filled by an FBView over a
// frame-sized buffer with something in it.
struct Window {
  Window(int width, int height)
      : window(new BWindow(BRect(0, 0, width - 1, height - 1), "paint", B_TITLED_WINDOW_LOOK,
                           B_NORMAL_WINDOW_FEEL, 0)),
        view(new FBView(BRect(0, 0, width - 1, height - 1), kFrameWidth, kFrameHeight)) {
    window->AddChild(view);
    uint8* bytes = view->GetBuffer();
    for (int i = 0; i < 4 * view->GetBufferSize(); ++i) bytes[i] = static_cast<uint8>(i * 7);
  }
  ~Window() { delete window; }

  BWindow* window;
  FBView* view;
};

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({201, 101})->Args({800, 400})->Args({1920, 1080})->Args({3840, 2160});
}

void BM_Paint(benchmark::State& state) {
  Window w(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) w.view->Paint();
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Paint)->Apply(Sizes);

void BM_Picture(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  std::vector<uint32_t> frame(kFrameWidth * kFrameHeight);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint32_t>(i * 2654435761u);
  lumvex::kit::BackingStore store(width, height);
  store.DrawBitmap(reinterpret_cast<const uint8_t*>(frame.data()), kFrameWidth, kFrameHeight,
                   4 * kFrameWidth, {0, 0, kFrameWidth - 1, kFrameHeight - 1},
                   {0, 0, width - 1, height - 1}, {0, 0, width - 1, height - 1});
  lumvex::kit::Scene scene;
  store.TakeIfChanged(scene);
  std::vector<uint32_t> surface(static_cast<size_t>(width) * static_cast<size_t>(height));
  lumvex::kit::Compositor compositor;
  for (auto _ : state) {
    compositor.Draw(scene, {surface.data(), width, height, width});
    benchmark::DoNotOptimize(surface.data());
  }
  state.counters["pictures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Picture)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
