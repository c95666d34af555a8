/*
 * Turns the argument vector into a CommandLine and builds the text of --help. The parsing loop
 * splits each argument into a name and an optional value and hands both to a Reader, which checks
 * them and stores the result in the CommandLine it refers to. Each step returns false to end the
 * reading, for a mistake as well as for --help and --version. Checks that need several options at
 * once run after the loop, and only if the command is still Run. The help text takes its present
 * modes and log columns from the same tables that the rest of the program uses.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/cpus.h"
#include "common/framelogformat.h"
#include "runfiles.h"

namespace lumvex {
namespace {

// Goes together with kFractionDigits: six decimal places make up exactly one million steps a
// second, so a change to one needs the other changed too.
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int kFractionDigits = 6;

// `text` in quotes, fit for a one-line message: a byte that is no printable ASCII shows
// as \xHH, so that an argument cannot move the cursor or end the line.
std::string Quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (const char c : text) {
    // A plain char may be signed, and a byte above 0x7f would then be negative and index before
    // the start of kHex.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5c, so that a typed "\x0a" cannot be confused with a real
    // newline, which shows as \x0a (high half 0, low half 10, the digit 'a').
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out + "'";
}

// The present modes' names, in the table's order: joined by `between`, the last two by
// `last` ("mailbox, fifo or immediate", "mailbox|fifo|immediate").
std::string ModeNames(std::string_view between, std::string_view last) {
  const auto policies = kit::PresentPolicies();
  std::string out;
  for (size_t i = 0; i < policies.size(); ++i) {
    // The separator goes before each name but the first. With three modes, i = 1 writes `between`
    // and i = 2, where i + 1 equals the size, writes `last`; a single mode gets no separator.
    if (i > 0) out += i + 1 == policies.size() ? last : between;
    out += policies[i].name;
  }
  return out;
}

// `text` in lines of at most kHelpWidth columns, the first after `used` columns that the
// caller wrote, each further one after `indent` spaces.
constexpr size_t kHelpWidth = 78;
// Breaks only at spaces, greedily. The result always ends with a newline, so callers can append
// the next entry directly.
std::string Wrapped(std::string_view text, size_t indent, size_t used) {
  std::string out;
  size_t column = used;
  for (size_t at = 0; at < text.size();) {
    // After the last word find() gives npos, which min() turns into the text's end; `at` then
    // becomes size + 1 and the loop stops.
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    // The 1 is the space before the word: at column 70 a word of 7 letters still fits (78), while
    // one of 8 goes to the next line. The first word is never moved, and a word wider than the
    // line is written whole rather than cut.
    if (!out.empty() && column + 1 + word.size() > kHelpWidth) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    } else if (!out.empty()) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    at = end + 1;
  }
  return out + "\n";
}

// --help's lines for --present-mode: one entry a mode, from its policy.
std::string PresentModeHelp() {
  // Each mode's entry under the option's text, its further lines indented a little more.
  constexpr size_t kEntry = 22, kMore = 24;
  std::string out = "  --present-mode MODE how frames become pictures (default " +
                    std::string(kit::PresentModeName(kit::kDefaultPresentMode)) + "):\n";
  for (const kit::PresentPolicy& policy : kit::PresentPolicies()) {
    const std::string line = std::string(kEntry, ' ') + policy.name + ":";
    const std::string text =
        std::string(policy.summary) +
        (policy.drawerWaitsForTake
             ? "; the render thread waits until the display has taken the frame before"
             : "; the render thread never waits");
    // The extra column is the space written here between the name and the text. A four-letter name
    // gives 22 + 4 + 1 = 27 columns, so the text starts after 28.
    out += line + " " + Wrapped(text, kMore, line.size() + 1);
  }
  return out;
}

// True for empty text as well. Microseconds() relies on that to take "1." and ".25"; callers that
// need at least one digit test for emptiness themselves.
bool AllDigits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A whole number of decimal digits; nothing for anything else, or for one above `limit`.
std::optional<int64_t> Whole(std::string_view digits, int64_t limit) {
  // from_chars alone would take a leading minus and stop quietly at the first other character, so
  // "12ab" would read as 12. The test for digits comes first to rule out both.
  if (digits.empty() || !AllDigits(digits)) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The error here is a number too large for int64_t. from_chars then leaves `value` at 0, so the
  // limit alone would not catch it.
  if (error != std::errc() || value > limit) return std::nullopt;
  return value;
}

// Microseconds of a decimal number of seconds ("2", "0.5", "1.", ".25"), exact, with a
// part below a microsecond rounded up so that every positive number stays positive.
// Nothing for text that is no such number or above one day.
std::optional<int64_t> Microseconds(std::string_view text) {
  // Without a point, substr(0, npos) is the whole text and the fraction stays empty. With two
  // points, as in "1.2.3", the fraction is "2.3" and fails the test for digits.
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!AllDigits(whole) || !AllDigits(fraction)) return std::nullopt;
  const std::optional<int64_t> seconds =
      whole.empty() ? 0 : Whole(whole, kLongestRunMicroseconds / kMicrosecondsPerSecond);
  // The digits are known to be good by now, so Whole() can only have failed because the number is
  // above 86400. A value just past the limit lets Duration() complain of the range instead of the
  // number's form.
  if (!seconds) return kLongestRunMicroseconds + 1;
  int64_t micro = 0;
  // Reads exactly six places, with 0 for those not given: "0.5" builds 5, 50, 500 and so on up to
  // 500000. Digits after the sixth are left to the next step.
  for (int i = 0; i < kFractionDigits; ++i) {
    micro = 10 * micro + (i < static_cast<int>(fraction.size()) ? fraction[i] - '0' : 0);
  }
  // Zeros past the sixth place add nothing, so "0.0000010" is 1 microsecond exactly, while
  // "0.0000001" has micro = 0 and is rounded up to 1.
  const bool beyond = fraction.size() > kFractionDigits &&
                      fraction.substr(kFractionDigits).find_first_not_of('0') != fraction.npos;
  // Cannot overflow, as the seconds are at most 86400. The sum may still pass the limit, as
  // "86400.5" does, so the caller has to check it.
  return *seconds * kMicrosecondsPerSecond + micro + (beyond ? 1 : 0);
}

// The options that take a value, given after them or after '='.
bool TakesValue(std::string_view name) {
  // Must agree with the dispatch at the end of Reader::Take(): a name listed here without a branch
  // of its own there would be read as --size.
  return name == "--duration" || name == "--size" || name == "--present-mode" ||
         name == "--threads" || name == "--log" || name == "--results";
}

// Fills in one CommandLine, argument by argument. It keeps a reference, so the CommandLine must
// outlive it, and it remembers which options were seen so that a repeated one is refused rather
// than the last one winning.
class Reader {
 public:
  explicit Reader(CommandLine& line) : fLine(line) {}

  // One option with its value (or none); false once the reading ends.
  bool Take(std::string_view name, std::optional<std::string_view> value);

  // Returns false so that a check can report and stop in one statement. A second call would
  // overwrite the first message, which is why the reading ends at the first mistake.
  bool Mistake(const std::string& what) {
    fLine.command = Command::Mistake;
    fLine.mistake = what;
    return false;
  }

 private:
  bool Duration(std::string_view value);
  bool Size(std::string_view value);
  bool PresentMode(std::string_view value);
  bool Threads(std::string_view value);
  bool File(std::string_view name, std::string_view value);
  bool Once(bool& seen, std::string_view name) {
    // Marks the option as seen and yields true in one assignment, so that in Take() the value is
    // read only on the option's first appearance.
    if (!seen) return seen = true;
    return Mistake(std::string(name) + " is given twice");
  }

  CommandLine& fLine;
  // Kept apart from the options because a value cannot always tell whether it was given:
  // presentMode holds its default from the start.
  bool fDuration = false, fSize = false, fPresentMode = false, fThreads = false;
  bool fLog = false, fResults = false;
};

bool Reader::Take(std::string_view name, std::optional<std::string_view> value) {
  const bool flag = name == "--report" || name == "--fullscreen" || name == "--help" ||
                    name == "-h" || name == "--version";
  // Only the form with '=' gets here, as in "--report=yes", since the parsing loop takes the next
  // argument only for names in TakesValue(). "--report yes" fails instead on "yes" as an
  // unexpected argument.
  if (flag && value) return Mistake(std::string(name) + " takes no value");
  if (name == "--help" || name == "-h") {
    fLine.command = Command::Help;
    return false;
  }
  if (name == "--version") {
    fLine.command = Command::Version;
    return false;
  }
  if (name == "--report" || name == "--fullscreen") {
    const bool report = name == "--report";
    // For these two the option itself serves as the mark for having been seen, since it starts
    // false and is only ever set to true.
    bool& set = report ? fLine.options.report : fLine.options.fullScreen;
    if (set) return Mistake(std::string(name) + " is given twice");
    return set = true;
  }
  // The name can be any text here, so it is quoted. Past this line it equals one of the known
  // names and can go into messages as it is.
  if (!TakesValue(name)) return Mistake("unknown option " + Quoted(name));
  // With no '=', the value is missing only when the option is the last argument; otherwise the
  // loop has already taken the one after it.
  if (!value) return Mistake(std::string(name) + " needs a value");
  if (name == "--duration") return Once(fDuration, name) && Duration(*value);
  if (name == "--present-mode") return Once(fPresentMode, name) && PresentMode(*value);
  if (name == "--threads") return Once(fThreads, name) && Threads(*value);
  if (name == "--log") return Once(fLog, name) && File(name, *value);
  if (name == "--results") return Once(fResults, name) && File(name, *value);
  return Once(fSize, name) && Size(*value);
}

bool Reader::Duration(std::string_view value) {
  const std::optional<int64_t> micro = Microseconds(value);
  if (!micro) return Mistake("--duration needs a decimal number of seconds, not " + Quoted(value));
  // Zero comes only from text that is zero in every place, such as "0" or "0.000", because smaller
  // fractions were rounded up.
  if (*micro == 0 || *micro > kLongestRunMicroseconds) {
    return Mistake("--duration must be above 0 and at most 86400 seconds (a day), not " +
                   Quoted(value));
  }
  fLine.options.durationMicroseconds = *micro;
  return true;
}

bool Reader::Size(std::string_view value) {
  // Splits at the first 'x'; in "640x360x2" the height is then "360x2", which fails the test for
  // digits.
  const size_t x = value.find('x');
  const std::string_view width = value.substr(0, x);
  const std::string_view height = x == value.npos ? std::string_view() : value.substr(x + 1);
  if (x == value.npos || width.empty() || height.empty() || !AllDigits(width) ||
      !AllDigits(height)) {
    return Mistake("--size needs WIDTHxHEIGHT in pixels, such as 640x360, not " + Quoted(value));
  }
  // Both sides are non-empty digits by now, so nothing from Whole() means above kLargestSide. Zero
  // passes Whole() and is caught by the test for below 1. What remains fits the int32_t casts.
  const std::optional<int64_t> w = Whole(width, kLargestSide);
  const std::optional<int64_t> h = Whole(height, kLargestSide);
  if (!w || !h || *w < 1 || *h < 1) {
    // Sides above the largest window's are taken, and the window cut to that, so that a
    // script that asks for more still runs.
    return Mistake("--size must be from 1x1 to 16384x16384, not " + Quoted(value));
  }
  fLine.options.size = ContentSize{static_cast<int32_t>(*w), static_cast<int32_t>(*h)};
  return true;
}

bool Reader::PresentMode(std::string_view value) {
  const std::optional<kit::PresentMode> mode = kit::PresentModeNamed(value);
  if (!mode) return Mistake("--present-mode must be " + ModeNames(", ", " or ") + ", not " + Quoted(value));
  fLine.options.presentMode = *mode;
  return true;
}

bool Reader::Threads(std::string_view value) {
  const std::optional<ThreadChoice> threads = ChooseThreads(value);
  // On failure both thread fields stay empty; on success both are set, so neither is ever present
  // without the other.
  if (!threads) {
    return Mistake("--threads must be a whole number from 1 to " + std::to_string(kMostThreads) +
                   ", or 0 for every CPU it may run on, not " + Quoted(value));
  }
  fLine.options.threads = threads->threads;
  fLine.options.threadChoice = threads;
  return true;
}

bool Reader::File(std::string_view name, std::string_view value) {
  const std::string path(value);
  const std::string unfit = RunFilePathMistake(path);
  // An empty string means that the path will do; any other is the reason it will not, and becomes
  // the end of the message.
  if (!unfit.empty()) return Mistake(std::string(name) + " " + Quoted(value) + ": " + unfit);
  (name == "--log" ? fLine.options.log : fLine.options.results) = path;
  return true;
}

// Mistakes of the options together, once all are read. The results, written once at the
// end, wait until the terminal is given back; the log's rows, written all through the run,
// would land in the terminal's picture.
void CheckFilesTogether(Reader& reader, const Options& o, bool displayHoldsOutput) {
  // The branches exclude each other, so at most one mistake is reported. An option that was not
  // given is an empty optional, which never equals "-".
  if (o.log && o.results && SameRunFile(*o.log, *o.results)) {
    reader.Mistake("--log and --results name the same file");
  } else if (o.report && (o.log == "-" || o.results == "-")) {
    reader.Mistake(std::string(o.log == "-" ? "--log" : "--results") +
                   " - and --report would both write to standard output");
  } else if (displayHoldsOutput && o.log == "-") {
    reader.Mistake("--log - and the terminal display would both write to standard output");
  }
}

// The log's columns as --help lists them: name, meaning and unit.
std::string LogColumns() {
  std::string text;
  for (const framelog::Column& c : framelog::kColumns) {
    std::string line = "  " + std::string(c.name);
    // Pads the indented name to 14 columns so that the meanings line up. resize() would also cut,
    // so a column name must stay within 11 characters to keep a space after it.
    line.resize(14, ' ');
    line += c.meaning;
    if (c.kind == framelog::Kind::kOutcome) {
      for (size_t i = 0; i < framelog::kOutcomes.size(); ++i) {
        line += i == 0 ? ": " : i + 1 < framelog::kOutcomes.size() ? ", " : " or ";
        line += framelog::kOutcomes[i];
      }
    }
    if (!c.unit.empty()) line += " (" + std::string(c.unit) + ")";
    if (c.shownOnly) line += ", empty if not shown";
    text += line + "\n";
  }
  return text;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv, bool displayHoldsOutput) {
  CommandLine line;
  Reader reader(line);
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The program takes no operands, so a word without a dash, an empty argument, a lone "-" and
    // anything after "--" all end the reading as mistakes. A "-" that is an option's value never
    // arrives here, as it was taken along with its option.
    if (optionsEnd || !arg.starts_with('-') || arg == "-") {
      reader.Mistake("unexpected argument " + Quoted(arg));
      break;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first '=', so "--log=a=b" gives the value "a=b", and "--log=" gives an empty
    // value rather than none. Arguments with a single dash are not split.
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (TakesValue(arg) && i + 1 < argc) {
      // Takes the next argument whatever it looks like, which is what lets "--log -" work; it also
      // means that "--log --report" names a file "--report".
      value = argv[++i];
    }
    if (!reader.Take(name, value)) break;
  }
  // Skipped after a mistake, whose message it could replace, and after --help or --version, which
  // do not use the options.
  if (line.command == Command::Run) CheckFilesTogether(reader, line.options, displayHoldsOutput);
  return line;
}

// Further lines of the usage are indented by 7 columns, the width of "usage: ", plus the length of
// the program's name. The limits in the text (86400, 16384, 8192, 256) are written out by hand, as
// are those in the messages of Duration() and Size(), and must be changed along with the
// constants.
std::string Usage(const char* program) {
  const std::string p = program;
  return "usage: " + p +
         " [--duration SECONDS] [--report] [--size WxH] [--fullscreen]\n"
         "       " +
         std::string(p.size(), ' ') +
         " [--present-mode " + ModeNames("|", "|") +
         "] [--threads N]\n"
         "       " +
         std::string(p.size(), ' ') +
         " [--log FILE] [--results FILE]\n"
         "       " +
         p +
         " --help | --version\n"
         "\n"
         "Traces an animated fly-through in software into a 200 x 100 frame buffer and\n"
         "shows it scaled in a window, whose title gives the average frame rate.\n"
         "\n"
         "  --duration SECONDS  close the window after this many seconds (a decimal\n"
         "                      number above 0, at most 86400), as its close button\n"
         "                      would, and end with status 0\n"
         "  --report            write frame rates to standard output (below)\n"
         "  --size WxH          the content area's size at the start, 1x1 to 8192x8192\n"
         "                      (default 201x101; a side up to 16384 is taken and cut to\n"
         "                      8192); the picture is scaled to it\n"
         "  --fullscreen        ask the desktop for a full-screen window\n" +
         PresentModeHelp() +
         "  --threads N         trace each frame with N threads (default 1: the render\n"
         "                      thread alone), 1 to 256, or 0 for as many as the CPUs\n"
         "                      the program may use (taskset, cpusets, a CPU quota);\n"
         "                      the render thread and N - 1 of its own share the\n"
         "                      frame's rays, at most one for each such CPU at once\n"
         "  --log FILE          write one CSV row per frame to FILE (below)\n"
         "  --results FILE      write the run's figures to FILE as one JSON object\n"
         "  --help              show this text\n"
         "  --version           show the version, the architecture and SIMD targets\n"
         "                      of the build, and the target this CPU runs\n"
         "\n"
         "With --report, every 5 seconds one line with that interval's own rate, and at\n"
         "the end, however the window closes (close button, SIGINT, SIGTERM, SIGHUP,\n"
         "--duration) or the display is lost, one line with the whole run's:\n"
         "\n"
         "  2812 frames in 5.00 s = 562.4 fps\n"
         "  total: 11240 frames in 20.00 s = 562.0 fps, 1920x1080, x11\n"
         "\n"
         "and after the total line one line of the display's figures (folded here):\n"
         "\n"
         "  shown: 1198 pictures in 20.00 s = 59.9 fps, 10042 discarded, 0.00 s hidden,\n"
         "    latency 4.1 ms median, 9.8 ms 99th percentile, timed by put completion\n"
         "\n"
         "Frames are those the render thread finished, timed on the monotonic clock; the\n"
         "total line ends with the content area's size at the end and the display (x11,\n"
         "wayland or terminal), and, when --threads was given, the thread count\n"
         "(\", 4 threads\"). In a terminal the 5-second lines wait until the terminal is\n"
         "given back. A report that standard output does not take is said on standard\n"
         "error at the end, and the status is then 1. The terminal display keeps the\n"
         "terminal's size: it ignores --size and --fullscreen.\n"
         "\n"
         "Pictures shown are those that brought a frame to the screen, in the run's\n"
         "time; discarded ones reached the display and were never shown. The latency\n"
         "runs from a frame's end to its picture's showing, as the display knows it:\n"
         "put completion (X11), terminal writes, presentation feedback or frame\n"
         "callbacks (Wayland), or nothing (the latencies are then \"-\").\n"
         "\n"
         "--log FILE writes, in frame order, one row per frame under the header\n"
         "\n"
         "  " +
         std::string(framelog::kHeader) + "\n" + LogColumns() +
         "\n"
         "--results FILE writes what ran,\n"
         "the machine, the build (architecture, simd_targets), the tracer (threads and\n"
         "how they were chosen, simd_target, vector_bits) and the figures: frames,\n"
         "seconds, fps, frame_time_ms (median, p90, p99, p99_9, max), p1_fps, p0_1_fps,\n"
         "low_1_fps, low_0_1_fps and shown. Both are\n"
         "written under a temporary name and renamed once complete, at every end; a log\n"
         "or results that cannot be written is said in one line at the end, and the\n"
         "status is then 1. lumvex-chart draws logs.\n"
         "\n"
         "Status: 0 when the window closes, 1 when the display is missing or lost or the\n"
         "report, log or results cannot be written, 2 for a mistake on the command line.\n";
}

}  // namespace lumvex
