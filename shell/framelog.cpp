#include "framelog.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/outfile.h"
#include "kit/ending.h"

namespace lumvex {
namespace {

// Whole microseconds as milliseconds with three decimals ("16.667", "-0.004").
void AppendMs(int64_t micro, std::string& out) {
  if (micro < 0) {
    out += '-';
    micro = -micro;
  }
  char text[24];
  char* end = std::to_chars(text, text + sizeof text, micro / 1000).ptr;
  const int fraction = static_cast<int>(micro % 1000);
  *end++ = '.';
  *end++ = static_cast<char>('0' + fraction / 100);
  *end++ = static_cast<char>('0' + fraction / 10 % 10);
  *end++ = static_cast<char>('0' + fraction % 10);
  out.append(text, end);
}

}  // namespace

void AppendRow(const FrameRow& row, std::string& out) {
  char number[24];
  out.append(number, std::to_chars(number, number + sizeof number, row.frame).ptr);
  for (const int64_t micro : {row.startUs, row.traceUs, row.waitUs, row.frameUs}) {
    out += ',';
    AppendMs(micro, out);
  }
  out += ',';
  out += kit::FrameFateName(row.fate);
  out += ',';
  if (row.fate == kit::FrameFate::Shown) {
    AppendMs(row.shownUs, out);
    out += ',';
    AppendMs(row.latencyUs, out);
  } else {
    out += ',';
  }
  out += '\n';
}

FrameRecorder::FrameRecorder(Output* log, Now now) : fLog(log), fNow(now) {
  // The display thread never allocates here.
  fFates.reserve(kFates);
  fFatesTaken.reserve(kFates);
  fText.reserve(kMostUnwritten + 256);
  fText = framelog::kHeader;
}

FrameRecorder::~FrameRecorder() {
  {
    std::lock_guard guard(fStopMutex);
    fStopping = true;
  }
  fStopAsked.notify_all();
  if (fWriter.joinable()) fWriter.join();
}

void FrameRecorder::Start(Clock::time_point origin) {
  fOrigin = origin;
  fWriter = std::thread([this] { Run(); });
}

void FrameRecorder::FrameEnded(const kit::FrameEnd& end) {
  std::lock_guard guard(fFateMutex);
  if (fFates.size() < kFates) {
    fFates.push_back(end);
  } else {
    ++fFatesLost;
  }
}

size_t FrameRecorder::Room() {
  std::lock_guard guard(fFateMutex);
  return std::min(kRing - fRing.Size(), kFates - fFates.size());
}

void FrameRecorder::Run() {
  std::unique_lock guard(fStopMutex);
  while (!fStopping) {
    guard.unlock();
    Drain(0);
    // A round gives the log at most a pause, so that the ring is emptied in time; a
    // reader that is behind is given the next round at once.
    Send(Clock::now() + kPause);
    const bool behind = fSentFrom < fText.size() && fLog != nullptr && !fLog->Failed();
    guard.lock();
    if (!behind) fStopAsked.wait_for(guard, kPause, [this] { return fStopping; });
  }
}

int64_t FrameRecorder::Micro(Clock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::microseconds>(t - fOrigin).count();
}

void FrameRecorder::Drain(uint64_t through) {
  lumvex::FrameTimes times;
  while (fRing.Pop(times)) {
    // After the end (a display lost while the render thread runs on) frames are no rows.
    if (through == 0 || times.frame <= through) Take(times);
  }
  {
    std::lock_guard guard(fFateMutex);
    fFates.swap(fFatesTaken);
  }
  for (const kit::FrameEnd& end : fFatesTaken) {
    if (through == 0 || end.frame <= through) TakeFate(end);
  }
  fFatesTaken.clear();
  QueueRows(through);
}

// The slot of a frame from fNext on, made where it is new; nothing for one far beyond
// anything that could be on its way.
FrameRecorder::Slot* FrameRecorder::SlotOf(uint64_t frame) {
  const uint64_t index = frame - fNext;
  if (index >= kMostWaiting + kRing) return nullptr;
  while (fWaiting.size() <= index) {
    fWaiting.emplace_back();
    fWaiting.back().row.frame = fNext + fWaiting.size() - 1;
  }
  return &fWaiting[index];
}

void FrameRecorder::Take(const lumvex::FrameTimes& times) {
  const uint64_t f = times.frame;
  if (f < fNext) return;
  Slot* slot = SlotOf(f);
  if (slot == nullptr) return;
  fTimedThrough = std::max(fTimedThrough, f);
  FrameRow& row = slot->row;
  row.startUs = Micro(times.start);
  const int64_t traced = Micro(times.traced), end = Micro(times.end);
  row.traceUs = traced - row.startUs;
  row.waitUs = times.locked >= times.traced ? Micro(times.locked) - traced : 0;
  row.frameUs = end - row.startUs;
  if (slot->fated && row.fate == kit::FrameFate::Shown && row.latencyUs < 0) {
    row.latencyUs = row.shownUs - end;
  }
  slot->timed = true;
  slot->since = fNow();
  fTimes.Add(row.frameUs);
}

void FrameRecorder::TakeFate(const kit::FrameEnd& end) {
  const uint64_t f = end.frame;
  if (f == 0) return;
  if (f < fNext) {
    // Counted only for a row that was written as pending, not for one that was lost.
    const auto at = std::lower_bound(fWrittenPending.begin(), fWrittenPending.end(), f);
    if (at != fWrittenPending.end() && *at == f) {
      fWrittenPending.erase(at);
      ++fLateFates;
    }
    return;
  }
  Slot* slot = SlotOf(f);
  if (slot == nullptr || slot->fated) return;
  slot->fated = true;
  FrameRow& row = slot->row;
  row.fate = end.fate;
  if (end.fate != kit::FrameFate::Shown) return;
  row.shownUs = Micro(end.shown);
  // The hand-over as the display knows it; where it does not, the frame's end.
  if (end.drawn != Clock::time_point{}) {
    row.latencyUs =
        std::chrono::duration_cast<std::chrono::microseconds>(end.shown - end.drawn).count();
  } else {
    row.latencyUs = slot->timed ? row.shownUs - (row.startUs + row.frameUs) : -1;
  }
}

// A row leaves the wait when it is complete, when its times will never come (the ring
// was full: times come in order), when it has waited kFateWait, when too many wait behind
// it, or, up to `through`, at the end.
void FrameRecorder::QueueRows(uint64_t through) {
  const Clock::time_point now = fNow();
  while (!fWaiting.empty()) {
    Slot& slot = fWaiting.front();
    const bool forced = fNext <= through || fWaiting.size() > kMostWaiting;
    if (!slot.timed) {
      if (fNext > fTimedThrough && !forced) return;
    } else if (!slot.fated && !forced && now - slot.since < kFateWait) {
      return;
    } else {
      Queue(slot);
    }
    fWaiting.pop_front();
    ++fNext;
  }
}

void FrameRecorder::Queue(Slot& slot) {
  FrameRow& row = slot.row;
  if (!slot.fated) {
    row.fate = kit::FrameFate::Pending;
    if (fWrittenPending.size() == kPendingRemembered) fWrittenPending.pop_front();
    fWrittenPending.push_back(row.frame);
  }
  if (row.fate == kit::FrameFate::Shown) {
    row.latencyUs = std::max<int64_t>(row.latencyUs, 0);
    fLongestLatencyUs = std::max(fLongestLatencyUs, row.latencyUs);
  }
  // A log that failed, or a reader too slow for the room there is, costs the row.
  if ((fLog != nullptr && fLog->Failed()) || fText.size() - fSentFrom >= kMostUnwritten) return;
  if (fSentFrom > 0 && fText.size() + 256 > fText.capacity()) {
    fText.erase(0, fSentFrom);
    fSentFrom = 0;
  }
  AppendRow(row, fText);
  ++fRowsQueued;
}

void FrameRecorder::Send(Clock::time_point deadline) {
  if (fLog == nullptr) {
    Taken(fText.size() - fSentFrom);
    return;
  }
  while (fSentFrom < fText.size() && !fLog->Failed()) {
    // Pieces end with a row, so that a pipe's reader gets rows whole.
    const std::string_view rest = std::string_view(fText).substr(fSentFrom, fLog->Piece());
    const size_t cut = rest.size() < fLog->Piece() ? rest.size() : rest.rfind('\n') + 1;
    const size_t n = fLog->WriteSome(rest.data(), cut, deadline);
    Taken(n);
    if (n < cut) break;
  }
  if (fLog->Failed()) DropUnsent();
}

void FrameRecorder::Taken(size_t bytes) {
  const std::string_view taken = std::string_view(fText).substr(fSentFrom, bytes);
  for (size_t at = taken.find('\n'); at != std::string_view::npos; at = taken.find('\n', at + 1)) {
    fWholeBytes = fBytesTaken + at + 1;
    if (fHeaderSent) {
      ++fRowsWritten;
    } else {
      fHeaderSent = true;
    }
  }
  fBytesTaken += bytes;
  fSentFrom += bytes;
  if (fSentFrom == fText.size()) {
    fText.clear();
    fSentFrom = 0;
  }
}

// After a failure the rows not taken are lost; what was taken stays, cut to whole rows.
void FrameRecorder::DropUnsent() {
  fText.clear();
  fSentFrom = 0;
  fLog->KeepPrefix(fWholeBytes);
}

std::string FrameRecorder::Finish(uint64_t frames) {
  if (fFinished) return "";
  fFinished = true;
  {
    std::lock_guard guard(fStopMutex);
    fStopping = true;
  }
  fStopAsked.notify_all();
  if (fWriter.joinable()) fWriter.join();
  Drain(frames);
  // What is left after the end's deadline is lost: the end is never held up by a reader.
  Send(kit::WriteDeadline(kit::kEndWithin));
  uint64_t fatesLost = 0;
  {
    std::lock_guard guard(fFateMutex);
    fatesLost = fFatesLost;
  }
  if (fLog == nullptr) return "";
  const bool committed = fLog->Commit();
  if (committed && fRowsWritten >= frames && fLateFates + fatesLost == 0) return "";
  return Said(frames, fLateFates + fatesLost);
}

// The end's line: the log's failure, or that it could not keep up, with what happened to
// its rows.
std::string FrameRecorder::Said(uint64_t frames, uint64_t unsure) const {
  const uint64_t written = std::min(fRowsWritten, frames);
  const uint64_t lost = frames - written;
  std::string text;
  if (fLog->Failed()) {
    text = fLog->Failure() + "; " +
           (written > 0 ? "it holds the first " + std::to_string(written) + " rows"
                        : std::string("it holds no rows")) +
           ", " + std::to_string(lost) + " of " + std::to_string(frames) + " lost";
  } else {
    text = "could not keep up: " + std::to_string(written) + " of " + std::to_string(frames) +
           " rows written, " + std::to_string(lost) + " lost";
  }
  if (unsure > 0) {
    text += ", " + std::to_string(unsure) + " written before the display told their frame's end";
  }
  return text;
}

}  // namespace lumvex
