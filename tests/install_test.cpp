// The installed program: `cmake --install` into a temporary DESTDIR puts exactly the
// expected files in place, and they work and pass Debian's checks (desktop-file-validate,
// appstreamcli, man --warnings). With the packages: every Debian package as
// scripts/package makes them, their control fields, their programs unpacked with
// dpkg-deb, and lintian.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "known_frames.h"
#include "sha256.h"
#include "subprocess.h"
#include "testfolder.h"

namespace lumvex::test {
namespace {

namespace fs = std::filesystem;

const std::string kId = LUMVEX_APP_ID;
const std::string kVersion = LUMVEX_VERSION_TEXT;
constexpr int kIconSides[] = {48, 64, 128, 256};

// What each install component holds, under the prefix /usr: the lumvex package, for
// every architecture it is made for, holds the chart tool too.
std::set<std::string> ProgramFiles() {
  std::set<std::string> files = {
      "usr/bin/lumvex",
      "usr/bin/lumvex-frames",
      "usr/share/man/man1/lumvex.1.gz",
      "usr/share/man/man1/lumvex-frames.1.gz",
      "usr/share/applications/" + kId + ".desktop",
      "usr/share/metainfo/" + kId + ".metainfo.xml",
      "usr/share/doc/lumvex/copyright",
      "usr/share/doc/lumvex/changelog.gz",
  };
  for (int side : kIconSides) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    files.insert("usr/share/icons/hicolor/" + size + "/apps/lumvex.png");
  }
  files.insert({"usr/bin/lumvex-chart", "usr/share/man/man1/lumvex-chart.1.gz"});
  return files;
}

std::set<std::string> LegacyFiles() {
  return {
      "usr/bin/lumvex-legacy",
      "usr/bin/lumvex-frames-legacy",
      "usr/share/man/man1/lumvex-legacy.1.gz",
      "usr/share/man/man1/lumvex-frames-legacy.1.gz",
      "usr/share/doc/lumvex-legacy/copyright",
      "usr/share/doc/lumvex-legacy/changelog.gz",
  };
}

// Every file and link under `root`, relative to it; folders are left out.
std::set<std::string> FilesUnder(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory() || e.is_symlink()) files.insert(e.path().lexically_relative(root));
  }
  return files;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Sha256(const std::string& bytes) {
  return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A folder in the test's own, removed at the end.
class TempFolder {
 public:
  TempFolder() : fPath(TestFolder() / "install") {
    fs::remove_all(fPath);
    fs::create_directories(fPath);
  }
  ~TempFolder() { fs::remove_all(fPath); }
  const fs::path& Path() const { return fPath; }

 private:
  fs::path fPath;
};

// `argv` run through `runner` (an emulator and its arguments; empty for none).
ProcessResult RunThrough(const std::vector<std::string>& runner,
                         const std::vector<std::string>& argv) {
  std::vector<std::string> all = runner;
  all.insert(all.end(), argv.begin(), argv.end());
  return RunProcess(all);
}

// The frames tool at `frames` renders frame 0 exactly.
void ExpectFrameZero(const fs::path& frames, const std::vector<std::string>& runner = {}) {
  const ProcessResult r = RunThrough(runner, {frames});
  ASSERT_EQ(r.status, 0) << frames << ": " << r.err;
  EXPECT_EQ(Sha256(r.out), kFrame0Sha256) << frames;
}

// The manual page renders without a warning.
void ExpectCleanManualPage(const fs::path& page) {
  const ProcessResult r = RunProcess({MAN, "--warnings", "-E", "UTF-8", "-l", page});
  EXPECT_EQ(r.status, 0) << page;
  EXPECT_EQ(r.err, "") << page;
  EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos) << page;
}

TEST(Install, PutsTheExpectedFilesInPlaceAndTheyWork) {
  TempFolder dest;
  const ProcessResult install = RunProcess(
      {ENV, "DESTDIR=" + dest.Path().string(), CMAKE, "--install", BUILD_DIR, "--prefix", "/usr"});
  ASSERT_EQ(install.status, 0) << install.err;
  std::set<std::string> expected = ProgramFiles();
  if (LUMVEX_LEGACY_BUILT) expected.merge(LegacyFiles());
  EXPECT_EQ(FilesUnder(dest.Path()), expected);

  const fs::path usr = dest.Path() / "usr";
  ExpectFrameZero(usr / "bin/lumvex-frames");
  // The icons are the frames tool's own pictures.
  for (int side : kIconSides) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const fs::path icon = usr / "share/icons/hicolor" / size / "apps/lumvex.png";
    const fs::path rendered = dest.Path() / ("icon" + size + ".png");
    const ProcessResult r =
        RunProcess({usr / "bin/lumvex-frames", "--first", std::to_string(LUMVEX_ICON_FRAME),
                    "--square", "--size", size, "--format", "png", "--output", rendered});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(icon), ReadFile(rendered)) << icon;
    fs::remove(rendered);
  }

  const fs::path desktop = usr / "share/applications" / (kId + ".desktop");
  const ProcessResult entry = RunProcess({DESKTOP_FILE_VALIDATE, desktop});
  EXPECT_EQ(entry.status, 0) << entry.out << entry.err;
  EXPECT_EQ(entry.out + entry.err, "");
  const std::string text = ReadFile(desktop);
  EXPECT_NE(text.find("\nExec=lumvex\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=lumvex\n"), std::string::npos) << text;

  const fs::path metainfo = usr / "share/metainfo" / (kId + ".metainfo.xml");
  const ProcessResult appstream =
      RunProcess({APPSTREAMCLI, "validate", "--no-net", "--pedantic", metainfo});
  EXPECT_EQ(appstream.status, 0) << appstream.out << appstream.err;
  const std::string meta = ReadFile(metainfo);
  EXPECT_NE(meta.find("<release version=\"" + kVersion + "\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("<caption>"), std::string::npos) << meta;

  for (const std::string& file : expected) {
    if (file.starts_with("usr/share/man/")) ExpectCleanManualPage(dest.Path() / file);
  }
}

#ifdef LUMVEX_PACKAGE_TESTS

std::string Field(const fs::path& deb, const std::string& name) {
  const ProcessResult r = RunProcess({DPKG_DEB, "--field", deb, name});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string value = r.out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// The packages of the shared libraries the program at `path` needs, for the
// architecture whose multiarch library folder is `triplet`.
std::set<std::string> LibraryPackages(const fs::path& path, const std::string& triplet) {
  const ProcessResult elf = RunProcess({READELF, "--dynamic", path});
  EXPECT_EQ(elf.status, 0) << elf.err;
  std::set<std::string> packages;
  std::istringstream lines(elf.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find("(NEEDED)");
    if (open == std::string::npos) continue;
    const size_t from = line.find('[') + 1;
    const std::string soname = line.substr(from, line.find(']') - from);
    const ProcessResult owner = RunProcess({DPKG, "--search", "*/" + soname});
    std::istringstream owners(owner.out);
    bool found = false;
    for (std::string o; std::getline(owners, o);) {
      if (o.find("/" + triplet + "/" + soname) == std::string::npos) continue;
      packages.insert(o.substr(0, o.find_first_of(":,")));
      found = true;
    }
    EXPECT_TRUE(found) << soname << " of " << path << ": " << owner.out << owner.err;
  }
  return packages;
}

struct Package {
  std::string name, architecture, triplet;
  std::set<std::string> files;
  std::vector<std::string> programs;
  std::string build = BUILD_DIR;        // the build whose CPack configuration makes it
  std::vector<std::string> runner = {};  // what runs its programs here
};

// Package names in a Depends field, without versions.
std::set<std::string> DependedOn(const std::string& depends) {
  std::set<std::string> names;
  std::istringstream items(depends);
  for (std::string item; std::getline(items, item, ',');) {
    const size_t start = item.find_first_not_of(' ');
    names.insert(item.substr(start, item.find_first_of(" (", start) - start));
  }
  return names;
}

void CheckPackage(const fs::path& folder, const Package& p) {
  SCOPED_TRACE(p.name + " " + p.architecture);
  const fs::path deb = folder / (p.name + "_" + kVersion + "_" + p.architecture + ".deb");
  ASSERT_TRUE(fs::exists(deb)) << deb;
  EXPECT_EQ(Field(deb, "Package"), p.name);
  EXPECT_EQ(Field(deb, "Version"), kVersion);
  EXPECT_EQ(Field(deb, "Architecture"), p.architecture);
  EXPECT_EQ(Field(deb, "Section"), "graphics");
  EXPECT_EQ(Field(deb, "Priority"), "optional");
  EXPECT_NE(Field(deb, "Maintainer"), "");
  EXPECT_TRUE(Field(deb, "Description").starts_with("frame-buffer test: "));
  // The title bar and close button where a Wayland compositor draws no decorations.
  EXPECT_EQ(Field(deb, "Recommends"), "libdecor-0-plugin-1-cairo");

  const fs::path root = folder / (p.name + "_" + p.architecture + "-root");
  const ProcessResult unpack = RunProcess({DPKG_DEB, "-x", deb, root});
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  EXPECT_EQ(FilesUnder(root), p.files);
  // Each package's pages are its own: a package installed alone has them.
  for (const std::string& file : p.files) {
    if (file.starts_with("usr/share/man/")) ExpectCleanManualPage(root / file);
  }
  const std::string depends = Field(deb, "Depends");
  std::set<std::string> needed;
  for (const std::string& program : p.programs) {
    const fs::path path = root / "usr/bin" / program;
    needed.merge(LibraryPackages(path, p.triplet));
    const ProcessResult version = RunThrough(p.runner, {path, "--version"});
    EXPECT_EQ(version.status, 0) << program << ": " << version.err;
    // Its name and version first; then what it was built as.
    EXPECT_TRUE(version.out.starts_with(program + " " + kVersion + "\n")) << version.out;
  }
  EXPECT_EQ(DependedOn(depends), needed) << depends;
  // Every dependency carries the version dpkg-shlibdeps found, but for libraries without
  // one in their symbols files.
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
  ExpectFrameZero(root / "usr/bin" / p.programs.back(), p.runner);
}

TEST(Package, EveryPackageIsSoundAndPassesLintian) {
  TempFolder folder;
  std::vector<Package> packages = {
      {"lumvex",
       "amd64",
       "x86_64-linux-gnu",
       ProgramFiles(),
       {"lumvex", "lumvex-chart", "lumvex-frames"}},
  };
  if (LUMVEX_LEGACY_BUILT) {
    packages.push_back({"lumvex-legacy",
                        "i386",
                        "i386-linux-gnu",
                        LegacyFiles(),
                        {"lumvex-legacy", "lumvex-frames-legacy"}});
  }
#ifdef LUMVEX_ARM64_BUILD
  // The same package for 64-bit ARM, made by that build's CPack configuration.
  packages.push_back({"lumvex", "arm64", "aarch64-linux-gnu", ProgramFiles(),
                      {"lumvex", "lumvex-chart", "lumvex-frames"}, LUMVEX_ARM64_BUILD,
                      {LUMVEX_QEMU_AARCH64}});
#endif
  std::set<std::string> builds;
  for (const Package& p : packages) {
    if (!builds.insert(p.build).second) continue;
    const ProcessResult cpack =
        RunProcess({CPACK, "--config", p.build + "/CPackConfig.cmake", "-B", folder.Path()});
    ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
  }
  std::vector<std::string> lintian = {LINTIAN, "--fail-on", "error,warning"};
  for (const Package& p : packages) {
    CheckPackage(folder.Path(), p);
    lintian.push_back(folder.Path() / (p.name + "_" + kVersion + "_" + p.architecture + ".deb"));
  }
  const ProcessResult check = RunProcess(lintian);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "");
  // Of lintian's notes, the one that says a 32-bit program cannot take files past 2 GiB.
  lintian.insert(lintian.begin() + 1,
                 {"--display-info", "--tags", "binary-file-built-without-LFS-support"});
  const ProcessResult lfs = RunProcess(lintian);
  EXPECT_EQ(lfs.status, 0) << lfs.out << lfs.err;
  EXPECT_EQ(lfs.out, "");
}

#endif  // LUMVEX_PACKAGE_TESTS

}  // namespace
}  // namespace lumvex::test
