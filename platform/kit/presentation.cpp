/*
 * Follows each frame of a window from its hand-over to a single fate, and keeps the counts,
 * latencies and hidden time that result. Drawn() queues a frame in fOnTheirWay and Taken() marks
 * it; whichever call ends it goes through EndLocked(), the one place that removes a frame, counts
 * its fate and tells the observer. PictureRecord's public calls here lock fMutex, and its Locked
 * helpers expect it held. Figures() reads everything under one lock, with its quantiles taken from
 * LatencyHistogram.
 */
#include "kit/presentation.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace lumvex::kit {

std::chrono::steady_clock::time_point NextBeat(std::chrono::steady_clock::time_point beat,
                                               std::chrono::steady_clock::duration interval,
                                               std::chrono::steady_clock::time_point now) {
  if (now < beat) return beat;
  // Whole intervals passed, plus one: with beat 100, interval 16 and now 140, 40 / 16 is 2, so the
  // result is 148. A `now` exactly on a beat gets the following one. The interval must not be
  // zero.
  return beat + ((now - beat) / interval + 1) * interval;
}

uint64_t LatencyHistogram::Middle(size_t bucket) {
  // A bucket of width 1 gives its exact value; 300 µs falls in the bucket 300 to 303, whose middle
  // is 301.
  return Buckets::Lowest(bucket) + (Buckets::Width(bucket) - 1) / 2;
}

void LatencyHistogram::Add(std::chrono::microseconds latency) {
  // A negative latency counts as 0; cast to unsigned as it is, it would land in the last bucket.
  ++fBuckets[Buckets::Of(static_cast<uint64_t>(std::max<int64_t>(latency.count(), 0)))];
  ++fCount;
}

std::optional<std::chrono::microseconds> LatencyHistogram::Quantile(double q) const {
  if (fCount == 0) return std::nullopt;
  // The rank counts from 1: for q 0.5 and 5 samples, 2.5 rounds up to the third smallest.
  const auto rank = std::clamp<uint64_t>(
      static_cast<uint64_t>(std::ceil(q * static_cast<double>(fCount))), 1, fCount);
  uint64_t below = 0;
  for (size_t b = 0; b < Buckets::kCount; ++b) {
    below += fBuckets[b];
    if (below >= rank) return std::chrono::microseconds(static_cast<int64_t>(Middle(b)));
  }
  return std::nullopt;
}

std::deque<PictureRecord::OnItsWay>::iterator PictureRecord::FindLocked(uint64_t frame) {
  return std::ranges::find_if(fOnTheirWay, [&](const OnItsWay& f) { return f.frame == frame; });
}

std::deque<PictureRecord::OnItsWay>::const_iterator PictureRecord::FindLocked(
    uint64_t frame) const {
  return std::ranges::find_if(fOnTheirWay, [&](const OnItsWay& f) { return f.frame == frame; });
}

void PictureRecord::EndLocked(std::deque<OnItsWay>::iterator at, FrameFate fate,
                              Clock::time_point shown) {
  // Copied out first, as the erase invalidates `at`.
  const FrameEnd end{at->frame, at->drawn, fate, shown};
  fOnTheirWay.erase(at);
  switch (fate) {
    case FrameFate::Shown:
      ++fShown;
      // A picture shown no later than the hidden time's start says nothing about now, so it leaves
      // that time running.
      if (fUnseenSince && shown > *fUnseenSince) SeenLocked(shown);
      fLatencies.Add(std::chrono::duration_cast<std::chrono::microseconds>(shown - end.drawn));
      break;
    case FrameFate::Pending:
      ++fPending;
      break;
    case FrameFate::Hidden:
      if (!fUnseenSince) fUnseenSince = Clock::now();
      ++fDiscarded;
      break;
    case FrameFate::Replaced:
    case FrameFate::Stale:
      ++fDiscarded;
      break;
  }
  // Runs with fMutex held, so an observer that called back into this record would deadlock.
  if (fObserver != nullptr) fObserver->FrameEnded(end);
}

void PictureRecord::Drawn(uint64_t frame, Clock::time_point drawn) {
  std::lock_guard guard(fMutex);
  ++fFrames;
  // At most one frame is ever Drawn, since each hand-over ends the one before, so the first match
  // is the only one.
  const auto waiting = std::ranges::find_if(
      fOnTheirWay, [](const OnItsWay& f) { return f.state == FrameState::Drawn; });
  if (waiting != fOnTheirWay.end()) EndLocked(waiting, FrameFate::Replaced);
  if (fOnTheirWay.size() >= kMostOnTheirWay) EndLocked(fOnTheirWay.begin(), FrameFate::Stale);
  fOnTheirWay.push_back({frame, drawn, FrameState::Drawn});
  // A frame handed over after End() is still queued and ended, which keeps frames equal to shown +
  // discarded + pending.
  if (fEnded) EndLocked(std::prev(fOnTheirWay.end()), FrameFate::Pending);
}

void PictureRecord::Taken(uint64_t frame) {
  std::lock_guard guard(fMutex);
  const auto it = FindLocked(frame);
  if (it != fOnTheirWay.end()) it->state = FrameState::Taken;
}

void PictureRecord::Resized() {
  std::lock_guard guard(fMutex);
  const auto waiting = std::ranges::find_if(
      fOnTheirWay, [](const OnItsWay& f) { return f.state == FrameState::Drawn; });
  if (waiting != fOnTheirWay.end()) EndLocked(waiting, FrameFate::Stale);
}

void PictureRecord::Shown(uint64_t frame, Clock::time_point shown, PictureClock clock) {
  std::lock_guard guard(fMutex);
  if (fEnded) return;
  fClock = clock;
  // Must come before the loop below, which would otherwise end every frame and then read the front
  // of an empty deque.
  if (FindLocked(frame) == fOnTheirWay.end()) return;
  while (fOnTheirWay.front().frame != frame) EndLocked(fOnTheirWay.begin(), FrameFate::Replaced);
  EndLocked(fOnTheirWay.begin(), FrameFate::Shown, shown);
}

void PictureRecord::Discarded(uint64_t frame, FrameFate fate, PictureClock clock) {
  std::lock_guard guard(fMutex);
  if (fEnded) return;
  fClock = clock;
  const auto it = FindLocked(frame);
  if (it == fOnTheirWay.end()) return;
  // Shown would add a latency without a real time, and Pending would count in fPending before the
  // window has ended.
  if (fate == FrameFate::Shown || fate == FrameFate::Pending) fate = FrameFate::Replaced;
  EndLocked(it, fate);
}

void PictureRecord::Unseen(Clock::time_point since) {
  std::lock_guard guard(fMutex);
  if (!fEnded && !fUnseenSince) fUnseenSince = since;
}

void PictureRecord::Seen(Clock::time_point at) {
  std::lock_guard guard(fMutex);
  if (!fEnded) SeenLocked(at);
}

void PictureRecord::SeenLocked(Clock::time_point at) {
  if (!fUnseenSince) return;
  // An `at` before the start adds nothing, so fHidden never shrinks.
  fHidden += std::max(at - *fUnseenSince, Clock::duration::zero());
  fUnseenSince.reset();
}

void PictureRecord::End() {
  std::lock_guard guard(fMutex);
  // Closes an open hidden span; with fEnded set, Unseen() and Discarded() cannot open another, so
  // the figures stay fixed.
  SeenLocked(Clock::now());
  fEnded = true;
  while (!fOnTheirWay.empty()) EndLocked(fOnTheirWay.begin(), FrameFate::Pending);
}

std::optional<FrameState> PictureRecord::StateOf(uint64_t frame) const {
  std::lock_guard guard(fMutex);
  const auto it = FindLocked(frame);
  if (it == fOnTheirWay.end()) return std::nullopt;
  return it->state;
}

PresentationFigures PictureRecord::Figures() const {
  std::lock_guard guard(fMutex);
  Clock::duration hidden = fHidden;
  // A span still open counts up to now, in the copy only, so that SeenLocked() does not add it
  // twice.
  if (fUnseenSince) hidden += std::max(Clock::now() - *fUnseenSince, Clock::duration::zero());
  // Filled by position, so the order must match the fields of PresentationFigures.
  return {fShown,
          fDiscarded,
          fLatencies.Quantile(0.5),
          fLatencies.Quantile(0.99),
          fClock,
          fFrames,
          fPending + fOnTheirWay.size(),
          std::chrono::duration_cast<std::chrono::microseconds>(hidden)};
}

}  // namespace lumvex::kit
