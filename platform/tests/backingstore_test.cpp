// The backing store and the compositor: what the display draws is what the reference
// scaling draws, whatever the geometry and in whatever order geometries come, and the
// store keeps what a drawing call copied, not the caller's memory.
#include "kit/backingstore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using lumvex::kit::BackingStore;
using lumvex::kit::Canvas;
using lumvex::kit::Compositor;
using lumvex::kit::Image;
using lumvex::kit::PixelRect;
using lumvex::kit::ScaleNearest;
using lumvex::kit::Scene;

// A frame-sized bitmap whose every pixel is different.
constexpr int kImageWidth = 200, kImageHeight = 100;

std::vector<uint32_t> Distinct() {
  std::vector<uint32_t> image(kImageWidth * kImageHeight);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint32_t>(i * 2654435761u);
  return image;
}

const uint8_t* Bytes(const std::vector<uint32_t>& image) {
  return reinterpret_cast<const uint8_t*>(image.data());
}

struct Call {
  PixelRect source, destination, clip;
};

struct Geometry {
  const char* name;
  int width, height;  // the store's
  std::vector<Call> calls;
};

const PixelRect kNoClip{-100000, -100000, 100000, 100000};
const PixelRect kFrame{0, 0, kImageWidth - 1, kImageHeight - 1};

// The frame scaled to the store, as the program draws it.
Geometry Scaled(const char* name, int width, int height) {
  return {name, width, height, {{kFrame, {0, 0, width - 1, height - 1}, kNoClip}}};
}

const std::vector<Geometry>& Geometries() {
  static const std::vector<Geometry> all = {
      Scaled("one pixel", 1, 1),
      Scaled("3 x 7", 3, 7),
      Scaled("the frame's size", 200, 100),
      Scaled("201 x 101", 201, 101),
      Scaled("1999 x 1001", 1999, 1001),
      {"a part of the frame into an offset, clipped destination",
       300,
       200,
       {{{50, 25, 149, 74}, {10, 20, 289, 179}, {0, 30, 250, 199}}}},
      {"a source beyond the image's edges",
       64,
       48,
       {{{-20, -10, 219, 109}, {0, 0, 63, 47}, kNoClip}}},
      {"a destination past the store's edges", 120, 90, {{kFrame, {-40, -30, 159, 119}, kNoClip}}},
      {"the same destination in a narrower store",
       100,
       90,
       {{kFrame, {-40, -30, 159, 119}, kNoClip}}},
      {"a second draw over part of the first",
       150,
       80,
       {{kFrame, {0, 0, 149, 79}, kNoClip}, {{0, 0, 9, 9}, {30, 20, 99, 59}, {40, 0, 200, 50}}}},
      {"a draw that misses the store", 40, 30, {{kFrame, {50, 50, 80, 80}, kNoClip}}},
  };
  return all;
}

// The geometry drawn by the reference, a pixel at a time.
Image Reference(const Geometry& g, const std::vector<uint32_t>& image) {
  Image out{
      g.width, g.height,
      std::vector<uint32_t>(static_cast<size_t>(g.width * g.height), BackingStore::kBackground)};
  for (const Call& c : g.calls) {
    ScaleNearest(Bytes(image), kImageWidth, kImageHeight, 4 * kImageWidth, c.source, out,
                 c.destination, c.clip);
  }
  return out;
}

Scene Recorded(const Geometry& g, const std::vector<uint32_t>& image) {
  BackingStore store(g.width, g.height);
  for (const Call& c : g.calls) {
    store.DrawBitmap(Bytes(image), kImageWidth, kImageHeight, 4 * kImageWidth, c.source,
                     c.destination, c.clip);
  }
  Scene scene;
  store.TakeIfChanged(scene);
  return scene;
}

// Draws the scene with `compositor` onto a canvas whose rows are longer than the picture,
// and checks the picture against the reference and the rest of each row untouched.
void ExpectDrawnAsTheReference(Compositor& compositor, const Geometry& g) {
  const std::vector<uint32_t> image = Distinct();
  const Scene scene = Recorded(g, image);
  const Image expected = Reference(g, image);
  constexpr uint32_t kUntouched = 0x12345678;
  const ptrdiff_t pitch = g.width + 5;
  std::vector<uint32_t> canvas(static_cast<size_t>(pitch * g.height), kUntouched);
  compositor.Draw(scene, Canvas{canvas.data(), g.width, g.height, pitch});
  int wrong = 0;
  for (int y = 0; y < g.height && wrong < 5; ++y) {
    for (int x = 0; x < pitch && wrong < 5; ++x) {
      const uint32_t want =
          x < g.width ? expected.pixels[static_cast<size_t>(y * g.width + x)] : kUntouched;
      const uint32_t got = canvas[static_cast<size_t>(y * pitch + x)];
      if (got != want) ++wrong;
      EXPECT_EQ(got, want) << g.name << " at " << x << ", " << y;
    }
  }
}

// One compositor keeps tables from picture to picture: each geometry is drawn after
// every other, so a table kept for the wrong geometry shows.
TEST(Compositor, DrawsWhatTheReferenceDrawsAfterAnyOtherGeometry) {
  Compositor compositor;
  const std::vector<Geometry>& all = Geometries();
  for (const Geometry& g : all) ExpectDrawnAsTheReference(compositor, g);
  for (auto g = all.rbegin(); g != all.rend(); ++g) ExpectDrawnAsTheReference(compositor, *g);
  for (const Geometry& g : all) ExpectDrawnAsTheReference(compositor, g);
}

TEST(Compositor, FillsACanvasLargerThanTheSceneWithTheBackground) {
  const std::vector<uint32_t> image = Distinct();
  const Scene scene = Recorded(Scaled("the frame", 200, 100), image);
  std::vector<uint32_t> canvas(300 * 150, 0);
  Compositor().Draw(scene, Canvas{canvas.data(), 300, 150, 300});
  EXPECT_EQ(canvas[0], image[0]);
  EXPECT_EQ(canvas[99 * 300 + 199], image[99 * 200 + 199]);
  EXPECT_EQ(canvas[99 * 300 + 200], BackingStore::kBackground);
  EXPECT_EQ(canvas[100 * 300], BackingStore::kBackground);
}

// A display that reads the fourth byte as alpha gets it opaque, over the scene and the
// background alike; the scene's own bytes stay as drawn.
TEST(Compositor, WritesAnOpaqueFourthByteWhereAsked) {
  const std::vector<uint32_t> image = Distinct();
  const Scene scene = Recorded(Scaled("the frame", 250, 120), image);
  std::vector<uint32_t> drawn(300 * 150), opaque(300 * 150);
  Compositor().Draw(scene, Canvas{drawn.data(), 300, 150, 300});
  Compositor(Compositor::FourthByte::kOpaque).Draw(scene, Canvas{opaque.data(), 300, 150, 300});
  EXPECT_EQ(drawn[0], image[0]) << "the scene's own fourth byte";
  for (size_t i = 0; i < opaque.size(); ++i) {
    ASSERT_EQ(opaque[i], drawn[i] | 0xff000000u) << "pixel " << i;
  }
}

TEST(BackingStore, KeepsItsOwnCopyOfWhatWasDrawn) {
  std::vector<uint32_t> image = Distinct();
  BackingStore store(400, 200);
  store.DrawBitmap(Bytes(image), kImageWidth, kImageHeight, 4 * kImageWidth, kFrame,
                   {0, 0, 399, 199}, kNoClip);
  const Image before = store.Snapshot();
  image.assign(image.size(), 0);
  EXPECT_EQ(store.Snapshot().pixels, before.pixels) << "the store read the caller's memory later";
}

TEST(BackingStore, ForgetsDrawsCoveredByLaterOnesAndTellsWhenItChanged) {
  const std::vector<uint32_t> image = Distinct();
  BackingStore store(200, 100);
  Scene scene;
  for (int i = 0; i < 50; ++i) {
    store.DrawBitmap(Bytes(image), kImageWidth, kImageHeight, 4 * kImageWidth, kFrame, kFrame,
                     kNoClip);
  }
  ASSERT_TRUE(store.TakeIfChanged(scene));
  EXPECT_EQ(scene.draws.size(), 1u) << "draws wholly covered were kept";
  EXPECT_FALSE(store.TakeIfChanged(scene)) << "nothing was drawn since the last take";

  // A draw over part of the picture keeps the one below.
  store.DrawBitmap(Bytes(image), kImageWidth, kImageHeight, 4 * kImageWidth, {0, 0, 9, 9},
                   {0, 0, 9, 9}, kNoClip);
  ASSERT_TRUE(store.TakeIfChanged(scene));
  EXPECT_EQ(scene.draws.size(), 2u);
  EXPECT_EQ(scene.draws[1].pixels.size(), 100u) << "more than the source part was copied";

  store.Resize(300, 150);
  ASSERT_TRUE(store.TakeIfChanged(scene));
  EXPECT_TRUE(scene.draws.empty());
  const Image blank = store.Snapshot();
  EXPECT_EQ(blank.width, 300);
  EXPECT_EQ(blank.pixels, std::vector<uint32_t>(300 * 150, BackingStore::kBackground));
}

}  // namespace
