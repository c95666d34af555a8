// The frames tool's pipeline with the maker of one frame held, as a thread taken off its
// core is: the writer makes that frame again, and whichever copy is finished first is the
// one written, byte for byte the frame that one thread makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framepipeline.h"
#include "renderer.h"

namespace lumvex {
namespace {

using std::chrono::seconds;

// Which copy of the held frame is to be finished first.
enum class First { kTheWritersCopy, kTheWorkersCopy };

// What the makers of the held frame share: each call's thread and buffer, in order.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> callers;
  std::vector<const uint8_t*> copies;
  std::vector<std::thread::id> later;  // the threads that made a later frame since
  int returned = 0;
  bool released = false;  // the run is over: the worker's copy may finish
  // Waits, at most a minute, for `ready`.
  template <typename Ready>
  void Await(std::unique_lock<std::mutex>& lock, Ready ready) {
    changed.wait_for(lock, seconds(60), ready);
  }
};

MadeFrame Trace(const CameraState& s) {
  MadeFrame made;
  made.bytes.resize(kFrameBytes);
  RenderFrame(s, made.bytes.data());
  return made;
}

// The held frame's first maker (a worker) waits, with the frame made: until the run is
// over, or until the writer has begun its copy. The writer's copy (on the test's thread)
// waits, where the worker's is to be first, until that worker has gone on to another frame,
// which it does once it has given its copy to the writer.
MadeFrame MakeHeld(Held& held, const CameraState& s, First first, std::thread::id writer) {
  MadeFrame made = Trace(s);
  std::unique_lock lock(held.mutex);
  const size_t call = held.callers.size();
  held.callers.push_back(std::this_thread::get_id());
  held.copies.push_back(made.bytes.data());
  held.changed.notify_all();
  if (call == 0 && first == First::kTheWritersCopy) {
    held.Await(lock, [&] { return held.released; });
  } else if (call == 0) {
    held.Await(lock, [&] { return held.callers.size() > 1; });
  } else if (first == First::kTheWorkersCopy && std::this_thread::get_id() == writer) {
    const std::thread::id worker = held.callers[0];
    held.Await(lock, [&] { return std::ranges::find(held.later, worker) != held.later.end(); });
  }
  ++held.returned;
  held.changed.notify_all();
  return made;
}

// A frame after the held one, where the worker's copy of that is to be first: begun only
// once the writer has begun its copy, so that jobs are left for the worker to take after it
// has given its own.
MadeFrame MakeLater(Held& held, const CameraState& s) {
  {
    std::unique_lock lock(held.mutex);
    held.Await(lock, [&] { return held.callers.size() > 1; });
    held.later.push_back(std::this_thread::get_id());
    held.changed.notify_all();
  }
  return Trace(s);
}

TEST(FramePipeline, WritesAHeldFrameWhoeverMakesItFirst) {
  BuildRayTable();
  constexpr int64_t kFrames = 40;
  std::vector<std::vector<uint8_t>> want;
  CameraState s;
  for (int64_t i = 0; i < kFrames; ++i) {
    s.Advance();
    want.push_back(Trace(s).bytes);
  }
  const struct {
    int threads;
    int64_t held;
    First first;
  } cases[] = {{2, 0, First::kTheWritersCopy},  {2, 20, First::kTheWritersCopy},
               {3, 20, First::kTheWritersCopy}, {7, 20, First::kTheWritersCopy},
               {64, 20, First::kTheWritersCopy}, {3, 20, First::kTheWorkersCopy},
               {7, 5, First::kTheWorkersCopy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, frame " + std::to_string(c.held) +
                 (c.first == First::kTheWritersCopy ? " held" : " made first by its worker"));
    const auto held = std::make_shared<Held>();
    const std::thread::id writer = std::this_thread::get_id();
    const uint8_t* written = nullptr;
    {
      FrameMaker maker({.count = kFrames, .threads = c.threads},
                       [held, c, writer](int64_t frame, const CameraState& state) {
                         if (frame == c.held) return MakeHeld(*held, state, c.first, writer);
                         if (frame > c.held && c.first == First::kTheWorkersCopy)
                           return MakeLater(*held, state);
                         return Trace(state);
                       });
      CameraState camera;
      int64_t next = 0;
      const bool whole = maker.Run(camera, [&](int64_t frame, MadeFrame& made) {
        EXPECT_EQ(frame, next++);
        EXPECT_TRUE(made.bytes == want[static_cast<size_t>(frame)]) << "frame " << frame;
        if (frame == c.held) written = made.bytes.data();
        return true;
      });
      EXPECT_TRUE(whole);
      EXPECT_EQ(next, kFrames);
      std::unique_lock lock(held->mutex);
      held->released = true;
      held->changed.notify_all();
    }
    // The worker's copy, dropped, has been made also where its thread was left to end alone.
    std::unique_lock lock(held->mutex);
    held->Await(lock, [&] { return held->returned == static_cast<int>(held->callers.size()); });
    ASSERT_EQ(held->callers.size(), 2u) << "the held frame was not made again";
    EXPECT_NE(held->callers[0], writer);
    EXPECT_EQ(held->callers[1], writer);
    EXPECT_EQ(written, held->copies[c.first == First::kTheWritersCopy ? 1 : 0]);
  }
}

}  // namespace
}  // namespace lumvex
