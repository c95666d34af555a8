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
#include <deque>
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
  // Any thread: the items pushed and not popped yet.
  size_t Size() const {
    return static_cast<size_t>(fHead.load(std::memory_order_acquire) -
                               fTail.load(std::memory_order_acquire));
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

// The log's flow. Rows are written in frame order; a row waits for its frame's fate (the
// display's word that it was shown, replaced, ...) for up to kFateWait, however many
// frames come meanwhile, and is written as pending after that. What it holds is bounded,
// whatever the frame rate: at most kMostWaiting rows wait (an older one is written as
// pending to make room), and at most kMostUnwritten bytes of rows wait for a slow reader
// (a row that finds no room is lost, and counted). A reader is given whole rows for as
// long as it takes any; only one that takes nothing for the log's patience fails it.
class FrameRecorder final : public kit::FrameObserver {
 public:
  using Clock = std::chrono::steady_clock;
  // What tells the rows' waits their time: the steady clock, or a test's own.
  using Now = Clock::time_point (*)();

  // The main thread. `log`, when given, takes the rows; it is open (or failed) and
  // outlives the recorder.
  explicit FrameRecorder(Output* log, Now now = &Clock::now);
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
  // without a fate as pending) as far as the end's deadline (kit/ending.h) allows, and
  // commits the log. Empty when every row was written; otherwise one line's text saying
  // what went wrong: the log's failure, or "could not keep up: ...", with the rows
  // written, those lost and those written before their fate was known.
  std::string Finish(uint64_t frames);

  // Any thread: how many more frames' times and fates the writer can be handed now without
  // a row being lost, for a producer that would rather wait (a test) than lose rows.
  size_t Room();

  // After Finish(): the frame times and the longest latency of a shown frame.
  const FrameTimeHistogram& Times() const { return fTimes; }
  int64_t LongestLatencyUs() const { return fLongestLatencyUs; }

  // How long a row waits for its fate.
  static constexpr auto kFateWait = std::chrono::seconds(60);
  // The most rows that wait, in order, behind one whose fate is not known yet.
  static constexpr size_t kMostWaiting = size_t{1} << 19;
  // The most bytes of rows that wait for the log to take them.
  static constexpr size_t kMostUnwritten = size_t{1} << 20;

 private:
  static constexpr size_t kRing = 4096;
  static constexpr size_t kFates = 4096;
  // Frames written as pending whose fate may still come, remembered to count it.
  static constexpr size_t kPendingRemembered = 4096;
  static constexpr auto kPause = std::chrono::milliseconds(20);

  struct Slot {
    FrameRow row;
    Clock::time_point since{};  // when its times came
    bool timed = false, fated = false;
  };

  void Run();
  // The writer's round: takes what the ring and the display have, and queues the rows
  // that are complete or have waited long enough. Up to `through` every row is queued,
  // complete or not.
  void Drain(uint64_t through);
  Slot* SlotOf(uint64_t frame);
  void Take(const FrameTimes& times);
  void TakeFate(const kit::FrameEnd& end);
  void QueueRows(uint64_t through);
  void Queue(Slot& slot);
  // Gives the log the queued rows, whole, until `deadline`.
  void Send(Clock::time_point deadline);
  void Taken(size_t bytes);
  void DropUnsent();
  std::string Said(uint64_t frames, uint64_t unsure) const;
  int64_t Micro(Clock::time_point t) const;

  Clock::time_point fOrigin{};
  Output* const fLog;
  const Now fNow;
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
  std::deque<Slot> fWaiting;  // frames fNext, fNext + 1, ...
  uint64_t fNext = 1;         // the next row to queue
  uint64_t fTimedThrough = 0;  // the last frame whose times came: those before come no more
  std::deque<uint64_t> fWrittenPending;
  // Queued rows' text, from fSentFrom on; the header's line first.
  std::string fText;
  size_t fSentFrom = 0;
  bool fHeaderSent = false;
  uint64_t fRowsQueued = 0, fRowsWritten = 0, fLateFates = 0;
  uint64_t fBytesTaken = 0, fWholeBytes = 0;  // by the log; through its last whole row
  FrameTimeHistogram fTimes;
  int64_t fLongestLatencyUs = 0;
  bool fFinished = false;
};

}  // namespace lumvex
