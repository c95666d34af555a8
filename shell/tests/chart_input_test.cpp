// lumvex-chart's reading of logs, and what it says of them: logs as CSV writers write
// them, bad ones refused in one line, only regular files read, the figures by their
// definitions, and labels of any bytes in a well-formed picture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "chartrun.h"
#include "common/framelogformat.h"

namespace lumvex::test {
namespace {

namespace fs = std::filesystem;

// The figures as the results file defines them, told apart; a run without frames said so.
TEST_F(Chart, SumsUpEachRunByTheResultsFilesFigures) {
  // 198 frames of 10 ms, one of 20 and one of 100.
  WriteLog(fFolder / "run.csv", 200, 10, {{50, 20}, {150, 100}}, 0);
  std::ofstream(fFolder / "empty.csv") << framelog::kHeader;
  std::string err, out;
  ASSERT_EQ(RunChart({(fFolder / "run.csv").string(), (fFolder / "empty.csv").string(), "--output",
                      (fFolder / "c.svg").string()},
                     &err, &out),
            0)
      << err;
  const std::map<std::string, std::string> want = {
      {"frames", "200"},        {"fps", "95.238"},       {"p1_fps", "100.000"},
      {"p0_1_fps", "10.000"},   {"low_1_fps", "16.667"}, {"low_0_1_fps", "10.000"},
      {"max_ms", "100.000"},    {"stutters", "1"},       {"run", "run"}};
  EXPECT_EQ(FiguresOf(out, "run"), want) << out;
  std::map<std::string, std::string> none;
  for (const auto& [key, value] : want) none[key] = "-";
  none["frames"] = "0";
  none["run"] = "empty";
  EXPECT_EQ(FiguresOf(out, "empty"), none) << out;
  EXPECT_EQ(err, "lumvex-chart: '" + (fFolder / "empty.csv").string() + "' has no frames\n");
  EXPECT_NE(ReadAll(fFolder / "c.svg").find(">empty (no frames)</text>"), std::string::npos);
}


// Logs as RFC 4180 allows them, as spreadsheets and Python's csv module write them.
TEST_F(Chart, ReadsLogsAsCsvWritersWriteThem) {
  const std::string header(framelog::kHeader.substr(0, framelog::kHeader.size() - 1));
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"crlf-bom-quoted", "\xEF\xBB\xBF" + header + "\r\n1,0.5,1,0,1.000,\"shown\",\"3.0\",1\r\n" +
                              "2,1.5,1,0,1.000,pending,,\r\n\r\n"},
      {"reordered", "note,frame_ms,outcome,start_ms,shown_ms\n\"a, \"\"b\"\"\",1.000,shown,0.5,3\n"
                    "\"two\nlines\",1.000,pending,1.5,\n"},
      {"no-last-line-end", header + "\n1,0.5,1,0,1.000,shown,3.0,1\n2,1.5,1,0,1.000,pending,,"},
  };
  for (const auto& c : cases) {
    const fs::path log = fFolder / (std::string(c.name) + ".csv");
    std::ofstream(log) << c.text;
    std::string err, out;
    EXPECT_EQ(RunChart({log.string(), "--output", (fFolder / "c.svg").string()}, &err, &out), 0)
        << c.name << ": " << err;
    EXPECT_EQ(FiguresOf(out, c.name)["frames"], "2") << c.name << ": " << out;
    EXPECT_EQ(err, "") << c.name;
  }
}

// A bad log, however bad, gets one line that names it and its line, status 1 and no picture,
// at once.
TEST_F(Chart, RefusesABadLogInOneLine) {
  const std::string h(framelog::kHeader);
  const struct {
    const char* name;
    std::string text;
    const char* said;
  } cases[] = {
      {"infinite", h + "1,0,1,0,inf,pending,,\n", "line 2: frame_ms"},
      {"nan", h + "1,0,1,0,1,pending,,\n2,1,nan,0,1,pending,,\n", "line 3: trace_ms"},
      {"huge", h + "1,0,1,0,1e300,pending,,\n", "line 2: frame_ms"},
      {"negative", h + "1,0,1,-0.5,1,pending,,\n", "line 2: wait_ms"},
      {"disordered", h + "1,5,1,0,1,pending,,\n2,4,1,0,1,pending,,\n", "line 3: start_ms"},
      {"frame-again", h + "1,0,1,0,1,pending,,\n1,1,1,0,1,pending,,\n", "line 3: frame"},
      {"outcome", h + "1,0,1,0,1,lost,,\n", "line 2: outcome"},
      {"text", h + "1,0,1,0,1,shown,soon,1\n", "line 2: shown_ms"},
      {"unshown-time", h + "1,0,1,0,1,pending,3,1\n", "line 2: shown_ms"},
      {"short-row", h + "1,0,1,0,1,pending\n", "line 2: "},
      {"open-quote", h + "1,0,1,0,1,\"pending,,\n", "line 2: "},
      {"lone-cr", h + "1,0,1,0,1,pending,,\r2,1,1,0,1,pending,,\n", "line 2: "},
      {"endless-row", h + std::string(100000, '1') + "\n", "line 2: "},
      {"no-frame-time", "frame,start_ms,outcome,shown_ms\n1,0,shown,1\n", "frame_ms"},
      {"empty", "", "header"},
  };
  for (const auto& c : cases) {
    const fs::path log = fFolder / (std::string(c.name) + ".csv");
    std::ofstream(log) << c.text;
    std::string err;
    EXPECT_EQ(RunChart({log.string(), "--output", (fFolder / "c.svg").string()}, &err), 1) << c.name;
    EXPECT_TRUE(err.starts_with("lumvex-chart: '" + log.string() + "' ")) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(fFolder / "c.svg")) << c.name;
  }
}

// A log or results file that is no regular file (a FIFO without a writer, a folder) is
// refused at once, never waited on.
TEST_F(Chart, ReadsOnlyRegularFiles) {
  WriteLog(fFolder / "good.csv", 10, 10);
  ASSERT_EQ(mkfifo((fFolder / "fifo.csv").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((fFolder / "good.json").c_str(), 0600), 0);
  fs::create_directory(fFolder / "folder.csv");
  for (const char* log : {"fifo.csv", "good.csv", "folder.csv"}) {
    std::string err;
    EXPECT_EQ(RunChart({(fFolder / log).string(), "--output", (fFolder / "c.svg").string()}, &err),
              1)
        << log;
    EXPECT_NE(err.find("no regular file"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(fFolder / "c.svg")) << log;
  }
}

// Labels from names and results that are not UTF-8 or hold control characters still make
// a well-formed SVG and a PNG: such bytes become U+FFFD, and control characters go.
TEST_F(Chart, KeepsItsPictureWellFormedWhateverTheLabels) {
  const fs::path odd = fFolder / "bad\xff\x01name.csv";
  WriteLog(odd, 10, 10);
  WriteLog(fFolder / "run.csv", 10, 10);
  std::ofstream(fFolder / "run.json")
      << R"({"display": "x\u0001\u0007y\u0085", "server": "<&\"\ufffe>"})";
  for (const char* picture : {"c.svg", "c.png"}) {
    std::string err, out;
    ASSERT_EQ(RunChart({odd.string(), (fFolder / "run.csv").string(), "--output",
                        (fFolder / picture).string()},
                       &err, &out),
              0)
        << err;
    EXPECT_NE(out.find("  bad\xEF\xBF\xBDname\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  xy (<&\"\xEF\xBF\xBD>)\n"), std::string::npos) << out;
  }
  EXPECT_EQ(NotXml(fFolder / "c.svg"), "");
  EXPECT_NE(ReadAll(fFolder / "c.svg").find(">bad\xEF\xBF\xBDname</text>"), std::string::npos);
}


}  // namespace
}  // namespace lumvex::test
