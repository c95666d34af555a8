// What each build says it is, in --version and in a run's results: its architecture beside
// the machine's, the SIMD targets it holds, the one it runs on this CPU (under qemu, on
// each CPU the emulated tests use), and how its tracing threads were chosen. A run without
// any display still writes its results, so every build is checked without a display
// server, the emulated ones too.
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <sys/utsname.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "lumvex_version.h"
#include "quota_group.h"
#include "subprocess.h"
#include "testfolder.h"

namespace lumvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Build {
  std::string name;
  std::string lumvex, frames, chart;  // chart empty where the build has none
  std::vector<std::string> runner;    // what runs its programs here, after `env -i`
  std::string architecture, machine;  // the program's, and uname's as it sees it
  std::string target;                 // the SIMD target it must run
  int vectorBits = 0;                 // for a scalable target, the width it must use
};

void PrintTo(const Build& b, std::ostream* out) { *out << b.name; }

// The target this CPU runs of those this test was built with: the x86 builds hold the
// same ones (the 32-bit build's AVX2 and AVX-512 are enabled), so both must run it.
std::string BestTargetHere() { return hwy::TargetName(hwy::SupportedAndGeneratedTargets()[0]); }

#ifdef LUMVEX_ARM64_DIR
// What qemu's CPUs give an arm64 build: Highway's fixed-length targets where the vectors'
// length is theirs, else SVE2 at the CPU's length, and NEON on a CPU without SVE.
struct EmulatedCpu {
  const char* setting;  // QEMU_CPU, empty for the default
  const char* target;
  int vectorBits;
};
constexpr EmulatedCpu kArm64Cpus[] = {
    {"", "SVE2", 512},
    {"max,sve128=on", "SVE2_128", 128},
    {"max,sve256=on", "SVE_256", 256},
    {"cortex-a72", "NEON", 0},
};

// The CPU settings of LUMVEX_ARM64_CPUS ("NAME:SETTING|..."), which the arm64 build's own
// tests run with.
std::vector<std::string> Arm64CpuSettings(const std::string& list) {
  std::vector<std::string> settings;
  std::istringstream entries(list);
  for (std::string entry; std::getline(entries, entry, '|');)
    settings.push_back(entry.substr(entry.find(':') + 1));
  return settings;
}
#endif

std::string MachineHere() {
  utsname names{};
  uname(&names);
  return names.machine;
}

std::vector<Build> Builds() {
  const std::string best = BestTargetHere(), machine = MachineHere();
  std::vector<Build> builds = {
      {"native", LUMVEX, LUMVEX_FRAMES, LUMVEX_CHART, {}, LUMVEX_ARCHITECTURE, machine, best}};
#ifdef LUMVEX_LEGACY_DIR
  // A 32-bit program on this 64-bit kernel.
  builds.push_back({"i386", LUMVEX_LEGACY_DIR "/lumvex-legacy",
                    LUMVEX_LEGACY_DIR "/lumvex-frames-legacy", "", {}, "i386", machine, best});
#endif
#ifdef LUMVEX_ARM64_DIR
  for (const EmulatedCpu& cpu : kArm64Cpus) {
    std::string name = std::string("arm64_") + (*cpu.setting ? cpu.setting : "default");
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    builds.push_back({name, LUMVEX_ARM64_DIR "/bin/lumvex", LUMVEX_ARM64_DIR "/bin/lumvex-frames",
                      LUMVEX_ARM64_DIR "/bin/lumvex-chart",
                      {"QEMU_CPU=" + std::string(*cpu.setting ? cpu.setting : "max"),
                       LUMVEX_QEMU_AARCH64},
                      "aarch64", "aarch64", cpu.target, cpu.vectorBits});
  }
#endif
  return builds;
}

// `argv` in an empty environment (no display reachable), through the build's runner.
ProcessResult RunIn(const Build& b, const std::vector<std::string>& argv) {
  std::vector<std::string> all = {"/usr/bin/env", "-i"};
  all.insert(all.end(), b.runner.begin(), b.runner.end());
  all.insert(all.end(), argv.begin(), argv.end());
  return RunProcess(all);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Configuration : public ::testing::TestWithParam<Build> {};

// Both programs' --version: the name and version, the architecture, the targets held
// (the one it runs among them) and the one it runs; the chart's, its architecture.
TEST_P(Configuration, VersionNamesTheArchitectureAndTheTargetThisCpuRuns) {
  const Build& b = GetParam();
  std::string runs = "this CPU runs: " + b.target;
  if (b.vectorBits > 0) runs += ", " + std::to_string(b.vectorBits) + "-bit vectors";
  for (const std::string& program : {b.lumvex, b.frames}) {
    const ProcessResult r = RunIn(b, {program, "--version"});
    ASSERT_EQ(r.status, 0) << program << ": " << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], fs::path(program).filename().string() + " " LUMVEX_VERSION_TEXT);
    EXPECT_EQ(lines[1], "architecture: " + b.architecture);
    EXPECT_NE((lines[2] + " ").find(" " + b.target + " "), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], runs);
  }
  if (b.chart.empty()) return;
  const ProcessResult chart = RunIn(b, {b.chart, "--version"});
  ASSERT_EQ(chart.status, 0) << chart.err;
  EXPECT_EQ(chart.out, "lumvex-chart " LUMVEX_VERSION_TEXT "\narchitecture: " + b.architecture + "\n");
}

// The results of a run that found no display: the build beside the machine, the same
// targets as --version, the target it traced with and the threads --threads 0 chose.
TEST_P(Configuration, ResultsNameTheBuildTheTargetAndTheThreads) {
  const Build& b = GetParam();
  const fs::path file = TestFolder() / "run.json";
  const ProcessResult r = RunIn(b, {b.lumvex, "--threads", "0", "--results", file});
  ASSERT_EQ(r.status, 1) << "no display was to be reachable: " << r.err;
  const json j = json::parse(ReadWhole(file), nullptr, false);
  ASSERT_TRUE(j.is_object()) << ReadWhole(file);
  EXPECT_EQ(j["build"]["architecture"], b.architecture);
  EXPECT_EQ(j["machine"]["architecture"], b.machine);
  const std::vector<std::string> version = Lines(RunIn(b, {b.lumvex, "--version"}).out);
  ASSERT_GE(version.size(), 3u);
  std::string held = "SIMD targets:";
  for (const json& name : j["build"]["simd_targets"]) {
    held += ' ';
    held += name.get<std::string>();
  }
  EXPECT_EQ(held, version[2]);
  const json& tracer = j["tracer"];
  EXPECT_EQ(tracer["simd_target"], b.target);
  if (b.vectorBits > 0) {
    EXPECT_EQ(tracer["vector_bits"], b.vectorBits);
  }
  EXPECT_GT(tracer["vector_bits"].get<int>(), 0);
  // --threads 0 is bounded by the mask or the quota; the option's own key keeps its count.
  EXPECT_EQ(tracer["threads"], j["options"]["threads"]);
  const std::string by = tracer["threads_chosen_by"];
  const json bound = by == "cpu_quota" ? tracer["cpu_quota"] : tracer["usable_cpus"];
  EXPECT_TRUE(by == "cpu_quota" || by == "usable_cpus") << by;
  EXPECT_EQ(tracer["threads"], bound);
  EXPECT_EQ(tracer["threads_at_once"], tracer["threads"]);
}

INSTANTIATE_TEST_SUITE_P(, Configuration, ::testing::ValuesIn(Builds()),
                         [](const auto& info) { return info.param.name; });

#ifdef LUMVEX_ARM64_DIR
// Every CPU the arm64 build's tests run with has its target named above.
TEST(ConfigurationTable, CoversTheArm64TestsCpus) {
  for (const std::string& setting : Arm64CpuSettings(LUMVEX_ARM64_CPUS)) {
    bool found = false;
    for (const EmulatedCpu& cpu : kArm64Cpus) found = found || setting == cpu.setting;
    EXPECT_TRUE(found) << "no expected target for QEMU_CPU=" << setting;
  }
}
#endif

// How the count was chosen, in a group whose quota is one CPU's time: --threads 0 says
// the quota, a count given says so, and either traces at most one at once.
TEST(ConfigurationUnderAQuota, ResultsSayHowTheThreadsWereChosen) {
  QuotaGroup group(100000, 100000);
  if (!group.Missing().empty()) GTEST_SKIP() << group.Missing();
  struct Case {
    const char* threads;
    int count;
    const char* by;
  };
  for (const Case c : {Case{"0", 1, "cpu_quota"}, Case{"3", 3, "given"}}) {
    SCOPED_TRACE(c.threads);
    const fs::path file = TestFolder() / "run.json";
    ASSERT_TRUE(group.Enter());
    const ProcessResult r =
        RunProcess({"/usr/bin/env", "-i", LUMVEX, "--threads", c.threads, "--results", file});
    ASSERT_TRUE(group.Leave());
    ASSERT_EQ(r.status, 1) << r.err;
    const json tracer = json::parse(ReadWhole(file), nullptr, false)["tracer"];
    EXPECT_EQ(tracer["threads"], c.count);
    EXPECT_EQ(tracer["threads_chosen_by"], c.by);
    EXPECT_EQ(tracer["cpu_quota"], 1);
    EXPECT_EQ(tracer["threads_at_once"], 1);
  }
}

}  // namespace
}  // namespace lumvex::test
