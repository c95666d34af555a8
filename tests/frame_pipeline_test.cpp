// The frames tool's pipeline with the maker of one frame held, as a thread taken off its
// core is: the writer makes that frame again, and whichever copy is finished first is the
// one written, byte for byte the frame that one thread makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framepipeline.h"
#include "renderer.h"

namespace lumvex {
namespace {

using std::chrono::seconds;

// Which copy of the held frame is to be finished first.
enum class First { kTheWritersCopy, kTheWorkersCopy };

// What the makers of the held frame share: who made it, with which buffers, and the
// threads that made a later frame since.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::thread::id> worker;  // the worker that took the held frame
  bool writerBegun = false;
  const uint8_t* workersCopy = nullptr;
  const uint8_t* writersCopy = nullptr;
  int calls = 0, returned = 0;
  std::vector<std::thread::id> later;
  bool released = false;  // the run is over: the worker's copy may finish
  bool WorkerWentOn() const { return std::ranges::find(later, *worker) != later.end(); }
  // Waits for `ready`, at most half a minute: what it waits for comes within milliseconds
  // where the pipeline is sound, and a wait that ends unready shows as a failure.
  template <typename Ready>
  void Await(std::unique_lock<std::mutex>& lock, Ready ready) {
    changed.wait_for(lock, seconds(30), ready);
  }
};

MadeFrame Trace(const CameraState& s) {
  MadeFrame made;
  made.bytes.resize(kFrameBytes);
  RenderFrame(s, made.bytes.data());
  return made;
}

// The held frame's worker waits, with the frame made: until the run is over, or until the
// writer has begun its copy. The writer's copy waits, where the worker's is to be first,
// until that worker has gone on to another frame, which it does once it has given its copy
// to the writer. Each knows itself by its thread, whichever of the two comes first.
MadeFrame MakeHeld(Held& held, const CameraState& s, First first, std::thread::id writer) {
  const bool byWriter = std::this_thread::get_id() == writer;
  if (!byWriter) {
    const std::lock_guard lock(held.mutex);
    held.worker = std::this_thread::get_id();
    held.changed.notify_all();
  }
  MadeFrame made = Trace(s);
  std::unique_lock lock(held.mutex);
  ++held.calls;
  (byWriter ? held.writersCopy : held.workersCopy) = made.bytes.data();
  if (byWriter) held.writerBegun = true;
  held.changed.notify_all();
  if (!byWriter && first == First::kTheWritersCopy) {
    held.Await(lock, [&] { return held.released; });
  } else if (!byWriter) {
    held.Await(lock, [&] { return held.writerBegun; });
  } else if (first == First::kTheWorkersCopy) {
    held.Await(lock, [&] { return held.worker && held.WorkerWentOn(); });
  }
  ++held.returned;
  held.changed.notify_all();
  return made;
}

// A frame after the held one, where the worker's copy of that is to be first: made at once
// by the held frame's worker, and by the others only once that worker has gone on to one,
// so that the others cannot take every job while it gives its copy.
MadeFrame MakeLater(Held& held, const CameraState& s) {
  {
    std::unique_lock lock(held.mutex);
    const std::thread::id me = std::this_thread::get_id();
    held.Await(lock, [&] { return held.worker && (me == *held.worker || held.WorkerWentOn()); });
    held.later.push_back(me);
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
    held->Await(lock, [&] { return held->returned == 2; });
    ASSERT_EQ(held->calls, 2) << "the held frame was not made again";
    ASSERT_TRUE(held->worker && held->writerBegun) << "a worker and the writer made it";
    EXPECT_EQ(written, c.first == First::kTheWritersCopy ? held->writersCopy : held->workersCopy);
  }
}

}  // namespace
}  // namespace lumvex
