// What lumvex-chart's tests share: logs written for them, the program run on them, and what
// its picture and standard output say.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lumvex::test {

std::string ReadAll(const std::filesystem::path& path);

// A log of `frames` frames of `ms` each (`jitter` times more every other frame), but those
// that `stalls` gives (frame number, ms), every one shown 5 ms after its end.
void WriteLog(const std::filesystem::path& path, int frames, double ms,
              const std::map<int, double>& stalls = {}, double jitter = 0.05);

// lumvex-chart's status with `args` (-1 when it still ran after two minutes), and what it
// wrote.
int RunChart(const std::vector<std::string>& args, std::string* err = nullptr,
             std::string* out = nullptr);

// What xmllint says of a file that is no well-formed XML; empty for one that is.
std::string NotXml(const std::filesystem::path& path);

// Standard output's figures for the run labelled `label`, by the names its first line
// gives them.
std::map<std::string, std::string> FiguresOf(const std::string& out, const std::string& label);

// A test with a folder of its own.
class Chart : public ::testing::Test {
 protected:
  Chart();
  ~Chart() override;

  std::filesystem::path fFolder;
};

}  // namespace lumvex::test
