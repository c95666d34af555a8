// The kit's threads: states, cooperative killing, priorities.
#include <Looper.h>
#include <OS.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <thread>

#include "kit/backingstore.h"

namespace {

using namespace std::chrono_literals;

// A thread entry that runs a std::function given as its data.
int32 RunFunction(void* data) {
  (*static_cast<std::function<int32()>*>(data))();
  // The function's own result is dropped, so 7 always means that the thread reached the end of
  // this entry. A killed thread reports B_ERROR instead, which is how KillThread tells the two
  // apart.
  return 7;
}

TEST(Threads, RunOnlyOnceResumedAndReportTheirResult) {
  std::atomic<bool> ran = false;
  // The thread gets the address of this object, and the lambda refers to locals of the test, so
  // the test has to wait for the thread before it leaves the scope.
  std::function<int32()> body = [&] {
    ran = true;
    return 0;
  };
  const thread_id t = spawn_thread(RunFunction, "t", 10, &body);
  ASSERT_GT(t, 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran) << "ran while suspended";
  EXPECT_EQ(resume_thread(t), B_OK);
  // The thread may still be running or may have ended by now; a second resume has to be refused in
  // either case.
  EXPECT_EQ(resume_thread(t), B_BAD_THREAD_STATE);
  status_t result = 0;
  EXPECT_EQ(wait_for_thread(t, &result), B_OK);
  EXPECT_TRUE(ran);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(wait_for_thread(t, &result), B_BAD_THREAD_ID) << "waited for twice";
}

TEST(Threads, UnknownIdsAreRefused) {
  for (const thread_id id : {-1, 0, 999999}) {
    EXPECT_EQ(resume_thread(id), B_BAD_THREAD_ID) << id;
    EXPECT_EQ(kill_thread(id), B_BAD_THREAD_ID) << id;
    EXPECT_EQ(wait_for_thread(id, nullptr), B_BAD_THREAD_ID) << id;
  }
  EXPECT_EQ(spawn_thread(nullptr, "none", 10, nullptr), B_BAD_VALUE);
}

// The nice level of the calling thread alone: on Linux, PRIO_PROCESS with a thread id reads that
// one thread, not the whole process.
int Nice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// Levels are expected relative to the level the tests were started at. From a base of 0,
// priorities 100 and 120 give 5; from a base of 17 they give 19, since 22 is past the weakest
// level. Priorities 10 and 99 keep the base, and 0 goes straight to 19.
TEST(Threads, PrioritiesMapToNiceLevelsOfTheirOwnThreadOnly) {
  const int base = Nice();
  struct Case {
    int32 priority;
    int nice;
  };
  for (const Case c : {Case{100, std::min(base + 5, 19)}, Case{120, std::min(base + 5, 19)},
                       Case{10, base}, Case{99, base}, Case{0, 19}}) {
    // Outside the range of nice levels (-20 to 19), so a body that never ran cannot match an
    // expected value.
    int seen = -100;
    std::function<int32()> body = [&] {
      seen = Nice();
      return 0;
    };
    const thread_id t = spawn_thread(RunFunction, "nice", c.priority, &body);
    resume_thread(t);
    // Also makes the read of `seen` below safe, as the thread has finished writing it.
    wait_for_thread(t, nullptr);
    EXPECT_EQ(seen, c.nice) << "priority " << c.priority;
  }
  EXPECT_EQ(Nice(), base) << "the spawning thread's level changed";
}

// What a thread to be killed sees.
struct KillScene {
  BLooper looper{"lock"};
  std::latch ready{1};            // the thread is where the case kills it
  std::latch killed{1};           // kill_thread has returned
  std::atomic<bool> held{false};  // it went on past kill points while it held the lock
  std::atomic<bool> past{false};  // it went on past a kill point holding nothing
  // A window's store whose display never takes a frame.
  std::shared_ptr<lumvex::kit::BackingStore> store =
      std::make_shared<lumvex::kit::BackingStore>(2, 1);
};

// The ways a killed thread may be found.
struct KillCase {
  const char* name;
  // False leaves the thread suspended as spawned. The test then skips `ready`, which nobody would
  // count down.
  bool resume;
  // The test's thread takes the lock before the spawn and gives it back only after the wait, so
  // the body can never get it.
  bool testHoldsLock;
  // A plain function pointer, so the bodies capture nothing and reach everything through the
  // scene.
  void (*body)(KillScene& scene);
  // The value expected in `held` at the end.
  bool finishesWithTheLock = false;
};

// Found by googletest when it prints a parameter.
void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class KillThread : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillThread, EndsItAtAKillPointHoldingNoLock) {
  KillScene scene;
  if (GetParam().testHoldsLock) scene.looper.Lock();
  std::function<int32()> body = [&] {
    GetParam().body(scene);
    return 0;
  };
  const thread_id t = spawn_thread(RunFunction, GetParam().name, 10, &body);
  if (GetParam().resume) {
    resume_thread(t);
    // A resumed body must count this down before it blocks for good or loops, or the test hangs
    // here.
    scene.ready.wait();
    std::this_thread::sleep_for(20ms);  // into its wait, where it has one
  }
  EXPECT_EQ(kill_thread(t), B_OK);
  // Only after kill_thread has returned, so a body waiting for this meets its next kill points
  // with the kill already pending.
  scene.killed.count_down();
  status_t result = B_OK;
  // Returns while the test may still hold the lock the thread waits for.
  EXPECT_EQ(wait_for_thread(t, &result), B_OK);
  if (GetParam().testHoldsLock) scene.looper.Unlock();
  EXPECT_EQ(result, B_ERROR) << "the entry returned instead of being ended";
  EXPECT_FALSE(scene.past) << "went on past a kill point";
  EXPECT_EQ(scene.held, GetParam().finishesWithTheLock) << "left while holding the lock";
  // Needs a thread of its own, because the lock can be taken again by a thread that already has
  // it. A lock left behind by the dead thread would show as a hang in the join.
  std::thread([&] {
    scene.looper.Lock();
    scene.looper.Unlock();
  }).join();  // the lock is free again
}

INSTANTIATE_TEST_SUITE_P(, KillThread,
                         ::testing::Values(KillCase{"Suspended", false, false,
                                                    [](KillScene& s) { s.past = true; }},
                                           KillCase{"WaitingForALock", true, true,
                                                    [](KillScene& s) {
                                                      s.ready.count_down();
                                                      s.looper.Lock();
                                                      s.past = true;
                                                    }},
                                           KillCase{"HoldingALock", true, false,
                                                    [](KillScene& s) {
                                                      s.looper.Lock();
                                                      s.ready.count_down();
                                                      s.killed.wait();
                                                      // A kill point, as the Computing case shows, but one
                                                      // that must let the thread go on while it holds the
                                                      // lock.
                                                      system_time();
                                                      // Nested: the lock is held twice, then once again
                                                      // after the inner unlock, which therefore must not
                                                      // end the thread either.
                                                      s.looper.Lock();
                                                      s.looper.Unlock();
                                                      s.held = true;
                                                      // The last hold goes here, so the thread has to end
                                                      // in this call or at the latest in the next one.
                                                      s.looper.Unlock();
                                                      system_time();
                                                      s.past = true;
                                                    },
                                                    true},
                                           KillCase{"WaitingForTheDisplay", true, false,
                                                    [](KillScene& s) {
                                                      const uint32_t pixels[2] = {1, 2};
                                                      // In this mode the drawing thread waits until the
                                                      // display has taken its frame, and no display takes
                                                      // one from this store.
                                                      s.store->SetPresentMode(
                                                          lumvex::kit::PresentMode::Fifo);
                                                      s.store->DrawBitmap(
                                                          reinterpret_cast<const uint8_t*>(pixels),
                                                          2, 1, 8, {0, 0, 1, 0}, {0, 0, 1, 0},
                                                          {0, 0, 1, 0});
                                                      // Returns at once; the wait itself happens in the
                                                      // Lock below, which is why `ready` can still be
                                                      // counted down in between.
                                                      lumvex::kit::WaitBeforeNextLock(s.store);
                                                      s.ready.count_down();
                                                      s.looper.Lock();
                                                      s.past = true;
                                                    }},
                                           KillCase{"Computing", true, false,
                                                    [](KillScene& s) {
                                                      s.ready.count_down();
                                                      // The time is never negative, so only the kill ends
                                                      // the loop, at the call in its condition.
                                                      while (system_time() >= 0) {
                                                      }
                                                      s.past = true;
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
