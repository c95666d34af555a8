// The window's icon as the desktop sees it: _NET_WM_ICON on a private Xvfb server, read
// with xprop, holds the frames tool's picture of the icon.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "session.h"
#include "subprocess.h"

namespace lumvex::test {
namespace {

using namespace std::chrono_literals;

TEST(WindowIcon, IsTheRenderedPicture) {
  XServer server;
  ASSERT_FALSE(server.Name().empty()) << "Xvfb did not start";
  XClient client(server.Name());
  ASSERT_TRUE(client.Connected());
  Session session(server.Name(), client);
  ASSERT_TRUE(session.WaitForWindow(5s)) << "no window: " << session.Program().Err();
  const std::string window = std::to_string(session.Window());
  const std::string side = std::to_string(LUMVEX_ICON_SIDE);

  // xprop draws the icon and names its size.
  const ProcessResult drawn =
      RunProcess({XPROP, "-display", server.Name(), "-id", window, "_NET_WM_ICON"});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_NE(drawn.out.find("Icon (" + side + " x " + side + ")"), std::string::npos) << drawn.out;

  // As numbers: the width, the height, then each pixel as 0xAARRGGBB.
  const ProcessResult numbers =
      RunProcess({XPROP, "-display", server.Name(), "-id", window, "-notype", "-f", "_NET_WM_ICON",
                  "32c", "_NET_WM_ICON"});
  ASSERT_EQ(numbers.status, 0) << numbers.err;
  const size_t equals = numbers.out.find('=');
  ASSERT_NE(equals, std::string::npos) << numbers.out;
  std::istringstream in(numbers.out.substr(equals + 1));
  std::vector<uint64_t> values;
  for (std::string item; std::getline(in, item, ',');) values.push_back(std::stoull(item));

  const ProcessResult picture =
      RunProcess({LUMVEX_FRAMES, "--first", std::to_string(LUMVEX_ICON_FRAME), "--square", "--size",
                  side + "x" + side});
  ASSERT_EQ(picture.status, 0) << picture.err;
  const size_t pixels = size_t{LUMVEX_ICON_SIDE} * LUMVEX_ICON_SIDE;
  ASSERT_EQ(picture.out.size(), 4 * pixels);
  ASSERT_EQ(values.size(), 2 + pixels);
  EXPECT_EQ(values[0], uint64_t{LUMVEX_ICON_SIDE});
  EXPECT_EQ(values[1], uint64_t{LUMVEX_ICON_SIDE});
  for (size_t i = 0; i < pixels; ++i) {
    const auto byte = [&](size_t b) { return uint64_t{uint8_t(picture.out[4 * i + b])}; };
    const uint64_t opaque = 0xff000000u | byte(2) << 16 | byte(1) << 8 | byte(0);
    ASSERT_EQ(values[2 + i], opaque) << "pixel " << i;
  }
}

}  // namespace
}  // namespace lumvex::test
