// The frame log (--log): a CSV file (RFC 4180) of one row a frame, under a header of these
// columns' names in this order. The writer writes them, --help tells them, and readers find
// them by their names.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace lumvex::framelog {

// What a column holds, which is also how a reader checks it.
enum class Kind {
  kNumber,    // a whole number, from 1, rising from row to row
  kMoment,    // a time on the run's clock, in ms from the window's creation
  kDuration,  // a length of time in ms
  kOutcome,   // one of kOutcomes
};

struct Column {
  std::string_view name;
  Kind kind;
  std::string_view unit;  // empty for none
  // Empty in the rows of frames that were not shown.
  bool shownOnly;
  // What it holds, for --help: its words follow the name.
  std::string_view meaning;
};

// The columns' places in a row as the writer writes it; a reader asks by name.
enum ColumnIndex : size_t {
  kFrame,
  kStart,
  kTrace,
  kWait,
  kFrameTime,
  kOutcome,
  kShownTime,
  kLatency,
  kColumnCount
};

inline constexpr std::array<Column, kColumnCount> kColumns{{
    {"frame", Kind::kNumber, "", false, "the frame's number, from 1"},
    {"start_ms", Kind::kMoment, "ms", false,
     "when its tracing started, from the window's creation"},
    {"trace_ms", Kind::kDuration, "ms", false, "how long tracing took"},
    {"wait_ms", Kind::kDuration, "ms", false,
     "how long the render thread then waited for the display"},
    {"frame_ms", Kind::kDuration, "ms", false,
     "the frame time, from the frame before's end to its own"},
    {"outcome", Kind::kOutcome, "", false, "what became of it"},
    {"shown_ms", Kind::kMoment, "ms", true, "when it was shown"},
    {"latency_ms", Kind::kDuration, "ms", true, "how long after its end it was shown"},
}};

// What can become of a frame, as the outcome column says it. The first is the one whose
// row has its shown columns.
inline constexpr std::array<std::string_view, 5> kOutcomes{"shown", "replaced", "stale",
                                                           "hidden", "pending"};
inline constexpr std::string_view kShownOutcome = kOutcomes[0];

// Times are written in ms with three decimals, from 0 on; none is longer than this (about
// 115 days), which a reader may take as a bound.
inline constexpr double kLongestMs = 1e10;

namespace detail {
constexpr size_t HeaderLength() {
  size_t length = 0;
  for (const Column& c : kColumns) length += c.name.size() + 1;
  return length;
}
// The names joined by commas, with the line end.
inline constexpr auto kHeaderText = [] {
  std::array<char, HeaderLength() + 1> text{};
  size_t at = 0;
  for (size_t i = 0; i < kColumns.size(); ++i) {
    for (const char c : kColumns[i].name) text[at++] = c;
    text[at++] = i + 1 < kColumns.size() ? ',' : '\n';
  }
  return text;
}();
}  // namespace detail

// The header row, line end included, which scripts rely on.
inline constexpr std::string_view kHeader{detail::kHeaderText.data(), detail::HeaderLength()};

}  // namespace lumvex::framelog
