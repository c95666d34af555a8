#include "framelog.h"

#include <algorithm>
#include <charconv>

#include "common/outfile.h"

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

FrameRecorder::FrameRecorder(Output* log) : fLog(log), fSlots(kWindow) {
  // The display thread never allocates here.
  fFates.reserve(kFates);
  fFatesTaken.reserve(kFates);
  fText.reserve(kFlushAt + 256);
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

void FrameRecorder::Run() {
  std::unique_lock guard(fStopMutex);
  while (!fStopAsked.wait_for(guard, kPause, [this] { return fStopping; })) {
    guard.unlock();
    Drain(0);
    Flush();
    guard.lock();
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
  WriteRows(through);
}

void FrameRecorder::Take(const lumvex::FrameTimes& times) {
  const uint64_t f = times.frame;
  if (f < fNext) return;
  // The oldest rows give way to the newest, written with what they have.
  if (f >= fNext + kWindow) WriteRows(f - kWindow);
  Slot& slot = fSlots[f % kWindow];
  if (slot.row.frame != f) slot = Slot{FrameRow{f}};
  FrameRow& row = slot.row;
  row.startUs = Micro(times.start);
  const int64_t traced = Micro(times.traced), end = Micro(times.end);
  row.traceUs = traced - row.startUs;
  row.waitUs = times.locked >= times.traced ? Micro(times.locked) - traced : 0;
  row.frameUs = end - row.startUs;
  if (slot.fated && row.fate == kit::FrameFate::Shown && row.latencyUs < 0) {
    row.latencyUs = row.shownUs - end;
  }
  slot.timed = true;
  fTimes.Add(row.frameUs);
}

void FrameRecorder::TakeFate(const kit::FrameEnd& end) {
  const uint64_t f = end.frame;
  if (f == 0) return;
  if (f < fNext) {
    ++fLateFates;
    return;
  }
  if (f >= fNext + kWindow) WriteRows(f - kWindow);
  Slot& slot = fSlots[f % kWindow];
  if (slot.row.frame != f) slot = Slot{FrameRow{f}};
  if (slot.fated) return;
  slot.fated = true;
  FrameRow& row = slot.row;
  row.fate = end.fate;
  if (end.fate != kit::FrameFate::Shown) return;
  row.shownUs = Micro(end.shown);
  // The hand-over as the display knows it; where it does not, the frame's end.
  if (end.drawn != Clock::time_point{}) {
    row.latencyUs =
        std::chrono::duration_cast<std::chrono::microseconds>(end.shown - end.drawn).count();
  } else {
    row.latencyUs = slot.timed ? row.shownUs - (row.startUs + row.frameUs) : -1;
  }
}

void FrameRecorder::WriteRows(uint64_t force) {
  for (;; ++fNext) {
    Slot& slot = fSlots[fNext % kWindow];
    const bool here = slot.row.frame == fNext;
    if (!(here && slot.timed && slot.fated) && fNext > force) return;
    if (here && slot.timed) {
      if (!slot.fated) slot.row.fate = kit::FrameFate::Pending;
      if (slot.row.fate == kit::FrameFate::Shown) {
        slot.row.latencyUs = std::max<int64_t>(slot.row.latencyUs, 0);
        fLongestLatencyUs = std::max(fLongestLatencyUs, slot.row.latencyUs);
      }
      AppendRow(slot.row, fText);
      ++fRowsWritten;
      if (fText.size() >= kFlushAt) Flush();
    } else {
      ++fRowsLost;
    }
    slot = Slot{};
  }
}

void FrameRecorder::Flush() {
  if (fLog != nullptr && !fText.empty()) fLog->Write(fText.data(), fText.size());
  fText.clear();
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
  if (frames > 0) Drain(frames);
  Flush();
  uint64_t fatesLost = 0;
  {
    std::lock_guard guard(fFateMutex);
    fatesLost = fFatesLost;
  }
  if (fLog == nullptr) return "";
  const bool committed = fLog->Commit();
  if (!committed) return fLog->Failure();
  const uint64_t lost = frames > fRowsWritten ? frames - fRowsWritten : 0;
  const uint64_t unsure = fLateFates + fatesLost;
  if (lost == 0 && unsure == 0) return "";
  std::string text = "could not keep up: ";
  if (lost > 0) {
    text += std::to_string(lost) + " of " + std::to_string(frames) + " rows lost";
  }
  if (unsure > 0) {
    text += std::string(lost > 0 ? ", " : "") + std::to_string(unsure) +
            " rows written before the display told their frame's end";
  }
  return text;
}

}  // namespace lumvex
