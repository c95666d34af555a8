/*
 * Turns a run's description and figures into one indented JSON text. ResultsText sets the
 * top-level keys one after another and gets the nested objects from the helpers above it, some of
 * which ask the system or the tracer at the time of the call. The JSON type keeps insertion order,
 * so the order of the statements is the order in the text. A value that is absent is written as
 * null under its usual key, so scripts find the same keys for every run.
 */
#include "results.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/cpus.h"
#include "lumvex_version.h"
#include "renderthread.h"
#include "simdtarget.h"

namespace lumvex {
namespace {

using json = nlohmann::ordered_json;

// To a thousandth, so that the file says no more than was measured.
double Thousandths(double value) { return std::round(value * 1000) / 1000; }

json Milliseconds(std::optional<std::chrono::microseconds> micro) {
  // Null keeps "not measured" apart from a measured zero.
  if (!micro) return nullptr;
  // The cast comes before the division so that the fraction survives: 16667 microseconds give
  // 16.667.
  return Thousandths(static_cast<double>(micro->count()) / 1000);
}

template <typename T>
json OrNull(const std::optional<T>& value) {
  // Both branches are spelled as json because the conditional operator needs one common type.
  return value ? json(*value) : json(nullptr);
}

// Takes the first matching line. The match is case-sensitive, so the numeric "model" line of x86
// is passed over. An empty result stands for an unknown model, which Machine() writes as null.
std::string CpuModel() {
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("model name") || line.starts_with("Model")) {
      const size_t colon = line.find(':');
      // Skips the colon and the space after it. The bound matters because substr throws when it
      // starts past the end, as it would for a line that ends at its colon.
      if (colon != std::string::npos && colon + 2 <= line.size()) return line.substr(colon + 2);
    }
  }
  return "";
}

json Machine() {
  // Zeroed first, so the names read as empty strings if uname fails.
  utsname names{};
  uname(&names);
  const std::string model = CpuModel();
  // The library makes an object of a braced list only if each entry is a pair that starts with a
  // string; one entry of another shape would turn the whole into an array.
  return {{"cpu_model", model.empty() ? json(nullptr) : json(model)},
          {"cpus", sysconf(_SC_NPROCESSORS_ONLN)},
          {"usable_cpus", UsableCpus()},
          {"kernel", std::string(names.sysname) + " " + names.release + " " + names.version},
          {"architecture", names.machine}};
}

json OptionsObject(const Options& o) {
  json size = nullptr;
  if (o.size) size = std::to_string(o.size->width) + "x" + std::to_string(o.size->height);
  json duration = nullptr;
  // Microseconds to seconds, unrounded: 2500000 gives 2.5.
  if (o.durationMicroseconds) duration = static_cast<double>(*o.durationMicroseconds) / 1e6;
  return {{"duration_s", duration},
          {"report", o.report},
          {"size", size},
          {"fullscreen", o.fullScreen},
          {"present_mode", kit::PresentModeName(o.presentMode)},
          {"threads", OrNull(o.threads)},
          {"log", OrNull(o.log)},
          {"results", OrNull(o.results)}};
}

json Shown(const RunFigures& f) {
  // Hidden time is not taken out of the divisor: 300 pictures in 6 s, 2 of them hidden, still give
  // 50. A run of no length gives 0 instead of a division by zero.
  const double rate = f.seconds > 0 ? static_cast<double>(f.shown.shown) / f.seconds : 0;
  return {{"pictures", f.shown.shown},
          {"discarded", f.shown.discarded},
          {"hidden_s", Thousandths(static_cast<double>(f.shown.hidden.count()) / 1e6)},
          {"fps", Thousandths(rate)},
          {"latency_ms",
           {{"median", Milliseconds(f.shown.median)},
            {"p99", Milliseconds(f.shown.percentile99)},
            {"max", f.longestLatencyMs ? json(Thousandths(*f.longestLatencyMs)) : json(nullptr)}}},
          {"timed_by", kit::PictureClockName(f.shown.clock)}};
}

// What the program was built as: its architecture and the SIMD targets it holds.
json Build() {
  return {{"architecture", LUMVEX_ARCHITECTURE}, {"simd_targets", BuiltTracerTargets()}};
}

// How the frames were traced: the threads, how their count was chosen and what the CPUs
// allowed then, and the SIMD target with its vectors' width.
json Tracer(const Options& o) {
  // Without a recorded choice, the default one is worked out here, at the time of writing.
  const ThreadChoice c = o.threadChoice.value_or(DefaultThreads(RenderSettings{}.tracingThreads));
  const SimdTarget target = TracerTarget();
  return {{"threads", c.threads},
          {"threads_at_once", c.AtOnce()},
          {"threads_chosen_by", ThreadChoiceName(c.by)},
          {"usable_cpus", c.usableCpus},
          {"cpu_quota", OrNull(c.quotaCpus)},
          {"simd_target", target.name},
          {"vector_bits", target.vectorBits}};
}

}  // namespace

std::string ResultsText(const RunDescription& run, const RunFigures& f) {
  json out;
  out["program"] = run.program;
  out["version"] = run.version;
  out["build"] = Build();
  out["arguments"] = run.arguments;
  out["options"] = OptionsObject(run.options);
  out["display"] = run.display.empty() ? json(nullptr) : json(run.display);
  out["server"] = OrNull(run.server);
  out["error"] = OrNull(run.error);
  out["machine"] = Machine();
  out["tracer"] = Tracer(run.options);
  out["frames"] = f.frames;
  out["seconds"] = Thousandths(f.seconds);
  // For example, 200 frames in 2.1 s give 95.238.
  out["fps"] = Thousandths(f.seconds > 0 ? static_cast<double>(f.frames) / f.seconds : 0);
  if (f.times) {
    const FrameTimeFigures& t = *f.times;
    out["frame_time_ms"] = {{"median", Thousandths(t.medianMs)}, {"p90", Thousandths(t.p90Ms)},
                            {"p99", Thousandths(t.p99Ms)},       {"p99_9", Thousandths(t.p99_9Ms)},
                            {"max", Thousandths(t.maxMs)}};
    out["p1_fps"] = Thousandths(t.p1Fps);
    out["p0_1_fps"] = Thousandths(t.p0_1Fps);
    out["low_1_fps"] = Thousandths(t.low1Fps);
    out["low_0_1_fps"] = Thousandths(t.low0_1Fps);
  } else {
    // The keys here and in the loop below must match those of the branch above, or runs without
    // frame times would differ in shape.
    out["frame_time_ms"] = {{"median", nullptr}, {"p90", nullptr}, {"p99", nullptr},
                            {"p99_9", nullptr},  {"max", nullptr}};
    for (const char* key : {"p1_fps", "p0_1_fps", "low_1_fps", "low_0_1_fps"}) out[key] = nullptr;
  }
  out["shown"] = Shown(f);
  // Arguments and names from the system need not be UTF-8: such bytes become U+FFFD.
  return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace lumvex
