// --log: one CSV row per frame, written off the render thread, in frame order, in bounded
// memory. The render thread hands each frame's times to a ring that it never waits on;
// the display tells each frame's fate (kit::FrameObserver); a thread of the log's own puts
// the two together and writes the rows.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/framelogformat.h"
#include "framestats.h"
#include "kit/framefates.h"

namespace lumvex {

class Output;

// One frame as the render thread saw it, on the steady clock: tracing began at `start`
// (where the frame before was handed over), it ended at `traced`, the window's lock (where
// the render thread waits for the display) was held from `locked`, and the frame was
// handed over at `end`. `locked` is before `traced` for a frame that was never drawn.
struct FrameTimes {
  uint64_t frame = 0;
  std::chrono::steady_clock::time_point start, traced, locked, end;
};

// A single-producer, single-consumer ring that the producer never waits on: a full ring
// refuses the item.
template <typename T, size_t N>
class FrameRing {
 public:
  // The producer.
  bool Push(const T& item) {
    const uint64_t head = fHead.load(std::memory_order_relaxed);
    if (head - fTailSeen == N) {
      fTailSeen = fTail.load(std::memory_order_acquire);
      if (head - fTailSeen == N) return false;
    }
    fItems[head % N] = item;
    fHead.store(head + 1, std::memory_order_release);
    return true;
  }
  // The consumer.
  bool Pop(T& item) {
    const uint64_t tail = fTail.load(std::memory_order_relaxed);
    if (tail == fHead.load(std::memory_order_acquire)) return false;
    item = fItems[tail % N];
    fTail.store(tail + 1, std::memory_order_release);
    return true;
  }

 private:
  std::array<T, N> fItems{};
  alignas(64) std::atomic<uint64_t> fHead{0};
  uint64_t fTailSeen = 0;  // the producer's
  alignas(64) std::atomic<uint64_t> fTail{0};
};

// One row as it is written: times in whole microseconds from the window's creation.
struct FrameRow {
  uint64_t frame = 0;
  int64_t startUs = 0, traceUs = 0, waitUs = 0, frameUs = 0;
  kit::FrameFate fate = kit::FrameFate::Pending;
  int64_t shownUs = 0, latencyUs = 0;  // only for Shown
};

// Appends the row's CSV line to `out`: times in ms with three decimals, the shown time
// and latency empty where the frame was not shown.
void AppendRow(const FrameRow& row, std::string& out);

class FrameRecorder final : public kit::FrameObserver {
 public:
  using Clock = std::chrono::steady_clock;

  // The main thread. `log`, when given, takes the rows; it is open (or failed) and
  // outlives the recorder.
  explicit FrameRecorder(Output* log);
  // The main thread. Stops the writer if Finish() has not.
  ~FrameRecorder();
  FrameRecorder(const FrameRecorder&) = delete;
  FrameRecorder& operator=(const FrameRecorder&) = delete;

  // The main thread, once, before the render thread starts: the rows' times count from
  // `origin`, and the writer thread starts.
  void Start(Clock::time_point origin);
  // The render thread, once a frame, in order. Never waits: a full ring costs the row.
  void Rendered(const FrameTimes& times) {
    if (!fRing.Push(times)) fDropped.fetch_add(1, std::memory_order_relaxed);
  }
  // The display thread, or the thread that ends the window. Never waits long.
  void FrameEnded(const kit::FrameEnd& end) override;

  // Once, by the main thread at the window's end or by the thread that met the loss of
  // the display: stops the writer, writes the rows of frames 1 ... `frames` (those
  // without a fate as pending), and commits the log. Empty when every row was written;
  // otherwise one line's text saying what went wrong.
  std::string Finish(uint64_t frames);

  // After Finish(): the frame times and the longest latency of a shown frame.
  const FrameTimeHistogram& Times() const { return fTimes; }
  int64_t LongestLatencyUs() const { return fLongestLatencyUs; }

 private:
  // How many frames wait for their fate; a frame that falls out of it without one is
  // written as pending.
  static constexpr size_t kWindow = 4096;
  static constexpr size_t kRing = 4096;
  static constexpr size_t kFates = 4096;
  static constexpr size_t kFlushAt = 32768;
  static constexpr auto kPause = std::chrono::milliseconds(20);

  struct Slot {
    FrameRow row;
    bool timed = false, fated = false;
  };

  void Run();
  // The writer's round: takes what the ring and the display have, and writes the rows
  // that are complete. Up to `through` every row is written, complete or not.
  void Drain(uint64_t through);
  void Take(const FrameTimes& times);
  void TakeFate(const kit::FrameEnd& end);
  // Writes the rows from fNext on while the next is complete, or up to `force`.
  void WriteRows(uint64_t force);
  void Flush();
  int64_t Micro(Clock::time_point t) const;

  Clock::time_point fOrigin{};
  Output* const fLog;
  FrameRing<lumvex::FrameTimes, kRing> fRing;
  std::atomic<uint64_t> fDropped{0};

  std::mutex fFateMutex;
  std::vector<kit::FrameEnd> fFates, fFatesTaken;  // fFates under fFateMutex
  uint64_t fFatesLost = 0;                         // under fFateMutex

  std::mutex fStopMutex;
  std::condition_variable fStopAsked;
  bool fStopping = false;  // under fStopMutex
  std::thread fWriter;

  // The writer's alone while it runs; then Finish()'s.
  std::vector<Slot> fSlots;
  uint64_t fNext = 1;           // the next row to write
  uint64_t fRowsWritten = 0, fRowsLost = 0, fLateFates = 0;
  std::string fText;
  FrameTimeHistogram fTimes;
  int64_t fLongestLatencyUs = 0;
  bool fFinished = false;
};

}  // namespace lumvex
