/*
 * Turns a frame log on disk into a checked Run. ReadRun opens the log, ReadRows maps its header to
 * a Layout and hands each later record to one RowReader, which appends to the run as it goes; then
 * the shown times are sorted and Label looks for a JSON file beside the log. A row is checked
 * against the header and the rows before it, so records must pass through the same reader in file
 * order. The first failure prints one line and ends the read with false, when the run may already
 * hold the rows before it.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/framelogformat.h"
#include "csv.h"
#include "text.h"

namespace lumvex::chart {
namespace {

using framelog::Kind;

// The columns the picture is drawn from. The others are checked where a log has them.
constexpr framelog::ColumnIndex kNeeded[] = {framelog::kStart, framelog::kFrameTime,
                                             framelog::kOutcome, framelog::kShownTime};

// Owns a file descriptor, or a negative number after a failed open, which it leaves alone. It
// cannot be copied: two owners would close the same number twice, the second time perhaps after
// another file has got it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fFd(fd) {}
  ~Descriptor() {
    if (fFd >= 0) close(fFd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fFd; }

 private:
  int fFd;
};

void Say(const std::string& name, const std::string& what) {
  std::fprintf(stderr, "lumvex-chart: '%s' %s\n", name.c_str(), what.c_str());
}

// A field as a message quotes it: plain, and short.
std::string Quoted(std::string_view field) {
  // The cut is at 24 bytes and may split a character; PlainText then replaces the bytes left over.
  std::string text = PlainText(field.substr(0, 24));
  if (field.size() > 24) text += "...";
  return "'" + text + "'";
}

std::string Stem(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  // "runs/a.csv" gives "a".
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.ends_with(".csv")) name.resize(name.size() - 4);
  return name;
}

// Empty when a read fails, with errno left as read set it for Label's message.
std::optional<std::string> ReadWhole(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// "x11 (Xvfb), fifo" from the results beside the log, or the log's name without them (or
// when they are no results). Nothing, after one line, for results that cannot be read.
std::optional<std::string> Label(const std::string& path) {
  std::string results = path;
  if (results.ends_with(".csv")) results.resize(results.size() - 4);
  results += ".json";
  std::string error;
  const Descriptor fd(OpenRegular(results, error));
  // Only a missing file falls back to the log's name. Results that exist but cannot be opened fail
  // the run.
  if (fd.Get() < 0 && errno == ENOENT) return PlainText(Stem(path));
  const std::optional<std::string> text = fd.Get() < 0 ? std::nullopt : ReadWhole(fd.Get());
  if (!text) {
    Say(PlainText(results), error.empty() ? std::string("cannot be read: ") + std::strerror(errno)
                                          : "cannot be read: " + error);
    return std::nullopt;
  }
  // With false as the last argument a syntax error throws nothing: it gives a discarded value,
  // which is no object, so the label falls back to the log's name.
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  const auto string = [](const nlohmann::json& o, const char* key) -> const std::string* {
    // The order matters: a const json's [] needs a key that exists. The pointer returned points
    // into `j` and lives no longer than it.
    if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return nullptr;
    return o[key].get_ptr<const std::string*>();
  };
  const std::string* display = string(j, "display");
  if (display == nullptr) return PlainText(Stem(path));
  std::string label = *display;
  if (const std::string* server = string(j, "server")) label += " (" + *server + ")";
  if (j.is_object() && j.contains("options")) {
    if (const std::string* mode = string(j["options"], "present_mode")) label += ", " + *mode;
  }
  return PlainText(label);
}

// The whole field must be the number: "16.6ms" and an empty field are refused. "inf" and "nan" do
// parse, so the caller has to check the range.
std::optional<double> Decimal(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> Whole(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Where each of the log's columns is in its rows.
struct Layout {
  // Positions in a row, counted from 0; empty for a column that the header lacks.
  std::array<std::optional<size_t>, framelog::kColumnCount> at;
  size_t fields = 0;
};

// The header's columns by name; unknown names are left alone. Empty after setting `error`.
std::optional<Layout> ReadHeader(const std::vector<std::string_view>& names, std::string& error) {
  Layout layout;
  layout.fields = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t c = 0; c < framelog::kColumnCount; ++c) {
      if (names[i] != framelog::kColumns[c].name) continue;
      if (layout.at[c]) {
        error = "names the column " + std::string(names[i]) + " twice";
        return std::nullopt;
      }
      layout.at[c] = i;
    }
  }
  // Take dereferences these positions without a test, relying on this check.
  for (const framelog::ColumnIndex c : kNeeded) {
    if (!layout.at[c]) {
      error = "is no lumvex log: its header has no column " + std::string(framelog::kColumns[c].name);
      return std::nullopt;
    }
  }
  return layout;
}

// A row's values, checked as their columns' kinds say.
class RowReader {
 public:
  explicit RowReader(const Layout& layout) : fLayout(layout) {}

  // Empty when the row is good; what is wrong with it otherwise.
  std::string Take(const std::vector<std::string_view>& fields, Run& run) {
    // This comes first because the layout's positions are all below the header's field count; once
    // the counts match, each lookup below is in range.
    if (fields.size() != fLayout.fields) {
      return "has " + std::to_string(fields.size()) + " fields where the header has " +
             std::to_string(fLayout.fields);
    }
    const std::string_view outcome = fields[*fLayout.at[framelog::kOutcome]];
    const auto& words = framelog::kOutcomes;
    if (std::find(words.begin(), words.end(), outcome) == words.end()) {
      return "outcome is " + Quoted(outcome) + ", none of " + Words();
    }
    const bool shown = outcome == framelog::kShownOutcome;
    std::array<double, framelog::kColumnCount> value{};
    for (size_t c = 0; c < framelog::kColumnCount; ++c) {
      if (!fLayout.at[c] || c == framelog::kOutcome) continue;
      const framelog::Column& column = framelog::kColumns[c];
      const std::string_view field = fields[*fLayout.at[c]];
      if (column.shownOnly && !shown) {
        if (!field.empty()) return std::string(column.name) + " is given for a frame not shown";
        continue;
      }
      const std::string wrong = Check(column, field, value[c]);
      if (!wrong.empty()) return wrong;
    }
    // Equal starts pass. The first row is compared with 0, which no start that passed Check is
    // below.
    if (value[framelog::kStart] < fLastStart) {
      return "start_ms is " + Quoted(fields[*fLayout.at[framelog::kStart]]) +
             ", before the row above's";
    }
    fLastStart = value[framelog::kStart];
    // The run grows only after every check has passed, so a bad row adds nothing. Times on the
    // run's clock go from ms to s, while frame times stay in ms.
    run.starts.push_back(value[framelog::kStart] / 1000);
    run.frameMs.push_back(value[framelog::kFrameTime]);
    // Frames not shown add nothing here, so `shown` can be shorter than `starts` and its indices
    // do not match theirs.
    if (shown) run.shown.push_back(value[framelog::kShownTime] / 1000);
    return "";
  }

 private:
  static std::string Words() {
    std::string text;
    for (const std::string_view w : framelog::kOutcomes) {
      if (!text.empty()) text += ", ";
      text += w;
    }
    return text;
  }

  std::string Check(const framelog::Column& column, std::string_view field, double& value) {
    const std::string name(column.name);
    if (column.kind == Kind::kNumber) {
      const std::optional<uint64_t> n = Whole(field);
      // Up to 2^53 each whole number has an exact double, which the conversion below needs.
      if (!n || *n < 1 || *n > (uint64_t{1} << 53)) {
        return name + " is " + Quoted(field) + ", not a whole number from 1";
      }
      // Numbers must rise but may skip: 7 after 5 passes, a second 5 does not.
      if (*n <= fLastNumber) return name + " is " + Quoted(field) + ", not after the row above's";
      fLastNumber = *n;
      value = static_cast<double>(*n);
      return "";
    }
    const std::optional<double> ms = Decimal(field);
    // The negated test also refuses NaN.
    if (!ms || !(*ms >= 0 && *ms <= framelog::kLongestMs)) {
      return name + " is " + Quoted(field) + ", not a time in ms from 0 to 1e10";
    }
    value = *ms;
    return "";
  }

  // A reference, so the layout must outlive the reader.
  const Layout& fLayout;
  uint64_t fLastNumber = 0;
  double fLastStart = 0;
};

bool ReadRows(int fd, Run& run) {
  CsvReader csv(fd);
  std::vector<std::string_view> fields;
  CsvReader::Result got = csv.Next(fields);
  if (got == CsvReader::Result::kEnd) {
    Say(run.name, "is empty: it has no header");
    return false;
  }
  std::string error;
  std::optional<Layout> layout;
  // If the first record is itself malformed, the layout stays empty, the rows are skipped, and the
  // reader's own error is reported below. A header without rows is good and leaves the run empty.
  if (got == CsvReader::Result::kRecord) layout = ReadHeader(fields, error);
  if (got == CsvReader::Result::kRecord && !layout) {
    Say(run.name, error);
    return false;
  }
  if (layout) {
    RowReader rows(*layout);
    for (got = csv.Next(fields); got == CsvReader::Result::kRecord; got = csv.Next(fields)) {
      error = rows.Take(fields, run);
      if (!error.empty()) break;
    }
  }
  // The loop also stops at a bad row, with `got` still kRecord; Take's message then stands.
  if (got == CsvReader::Result::kError) error = csv.Error();
  if (error.empty()) return true;
  Say(run.name, "line " + std::to_string(csv.Line()) + ": " + error);
  return false;
}

}  // namespace

int OpenRegular(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  // The check is made on the open descriptor, not on the path, so the file checked is the one that
  // will be read.
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    const int saved = errno;
    error = S_ISREG(status.st_mode) ? std::strerror(saved) : "it is no regular file";
    close(fd);
    // Set after close, which may change errno. Label takes ENOENT to mean that there are no
    // results, so a folder in their place must not look like that.
    errno = S_ISREG(status.st_mode) ? saved : EINVAL;
    return -1;
  }
  return fd;
}

// `run` should come in empty, since rows are appended to what it holds.
bool ReadRun(const std::string& path, Run& run) {
  run.name = PlainText(path);
  std::string error;
  const Descriptor fd(OpenRegular(path, error));
  if (fd.Get() < 0) {
    Say(run.name, "cannot be read: " + error);
    return false;
  }
  if (!ReadRows(fd.Get(), run)) return false;
  std::sort(run.shown.begin(), run.shown.end());
  const std::optional<std::string> label = Label(path);
  if (!label) return false;
  run.label = *label;
  return true;
}

}  // namespace lumvex::chart
