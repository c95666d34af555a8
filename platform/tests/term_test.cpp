// The terminal display's pure parts: the escape sequences of its pictures and titles, and
// the keys it picks out of what the terminal sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "term/keys.h"
#include "term/screen.h"

namespace lumvex::kit::term {
namespace {

// A terminal as far as the pictures use one: cursor position, pen colours, and the cells
// that the half-block characters paint. Line wrap is off, as the display sets it.
class Terminal {
 public:
  Terminal(int columns, int rows)
      : fColumns(columns), fCells(static_cast<size_t>(columns) * rows, Cell{}) {}

  void Feed(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();)
      i = bytes[i] == '\x1b' ? Sequence(bytes, i) : Glyph(bytes, i);
  }
  const Cell& At(int column, int row) const { return fCells[row * fColumns + column]; }

 private:
  size_t Sequence(const std::string& s, size_t i) {
    EXPECT_EQ(s.at(i + 1), '[');
    std::vector<int> p{0};
    for (i += 2; s.at(i) >= '0' && s.at(i) <= ';'; ++i) {
      if (s[i] == ';')
        p.push_back(0);
      else
        p.back() = 10 * p.back() + (s[i] - '0');
    }
    const char final = s[i];
    if (final == 'H') fRow = p.at(0) - 1, fColumn = p.at(1) - 1;
    if (final == 'C') fColumn += p.at(0);
    if (final == 'm') Select(p);
    if (final == 'K' || final == 'J') Erase(final == 'J');
    EXPECT_TRUE(final == 'H' || final == 'C' || final == 'm' || final == 'K' || final == 'J')
        << final;
    return i + 1;
  }
  // The rest of the cursor's row, and with `below` every row under it, in the background.
  void Erase(bool below) {
    const size_t from = static_cast<size_t>(fRow) * fColumns + fColumn;
    const size_t to = below ? fCells.size() : static_cast<size_t>(fRow + 1) * fColumns;
    std::fill(fCells.begin() + static_cast<ptrdiff_t>(from),
              fCells.begin() + static_cast<ptrdiff_t>(to), Cell{fBg, fBg});
  }
  void Select(const std::vector<int>& p) {
    for (size_t k = 0; k < p.size(); ++k) {
      if (p[k] == 39) fFg = kDefaultColour;
      if (p[k] == 49) fBg = kDefaultColour;
      if (p[k] != 38 && p[k] != 48) continue;
      EXPECT_EQ(p.at(k + 1), 2);
      const Colour c = static_cast<Colour>(p.at(k + 2) << 16 | p.at(k + 3) << 8 | p.at(k + 4));
      (p[k] == 38 ? fFg : fBg) = c;
      k += 4;
    }
  }
  size_t Glyph(const std::string& s, size_t i) {
    Cell cell;
    size_t length = 3;
    if (s[i] == ' ')
      cell = {fBg, fBg}, length = 1;
    else if (s.compare(i, 3, "\xe2\x96\x80") == 0)
      cell = {fFg, fBg};
    else if (s.compare(i, 3, "\xe2\x96\x84") == 0)
      cell = {fBg, fFg};
    else if (s.compare(i, 3, "\xe2\x96\x88") == 0)
      cell = {fFg, fFg};
    else
      ADD_FAILURE() << "unexpected byte " << int(s[i]);
    EXPECT_NE(cell.top, kUnknownColour);
    EXPECT_NE(cell.bottom, kUnknownColour);
    if (fColumn < fColumns) fCells.at(fRow * fColumns + fColumn) = cell;
    fColumn = std::min(fColumn + 1, fColumns - 1);
    return i + length;
  }

  int fColumns, fColumn = 0, fRow = 0;
  Colour fFg = kUnknownColour, fBg = kUnknownColour;
  std::vector<Cell> fCells;
};

// Pixels from a few colours, so that runs of one colour and reusable pens are common.
Image RandomImage(int width, int height, std::mt19937& random) {
  const uint32_t palette[] = {0x000000, 0xffffff, 0x7f3a00, 0x00ff00, 0x0000fe};
  Image image{width, height, std::vector<uint32_t>(static_cast<size_t>(width) * height)};
  for (uint32_t& p : image.pixels) p = palette[random() % 5];
  return image;
}

void ExpectShows(const Terminal& terminal, const Image& image, int columns, int rows) {
  const auto pixel = [&](int x, int y) {
    return x < image.width && y < image.height ? image.pixels[y * image.width + x] & 0xffffff
                                               : kDefaultColour;
  };
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      ASSERT_EQ(terminal.At(c, r), (Cell{pixel(c, 2 * r), pixel(c, 2 * r + 1)}))
          << "cell " << c << ", " << r;
    }
  }
}

TEST(TerminalScreen, PicturesAndTheirChangesPaintEveryCellRight) {
  std::mt19937 random(7);
  struct Case {
    int columns, rows, width, height;
  };
  // Exactly covering, an odd pixel row, and an image smaller or larger than the screen
  // (during a resize the window's pixels lag behind the terminal's size).
  for (const Case c : {Case{7, 4, 7, 8}, Case{9, 5, 9, 9}, Case{12, 6, 5, 3}, Case{4, 3, 9, 9}}) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows);
    Terminal terminal(c.columns, c.rows);
    Screen screen;
    screen.Reset(c.columns, c.rows);
    Image image = RandomImage(c.width, c.height, random);
    for (int picture = 0; picture < 20; ++picture) {
      std::string out;
      screen.Draw(image, out);
      terminal.Feed(out);
      ExpectShows(terminal, image, c.columns, c.rows);
      // Change a few pixels, or none.
      for (int k = picture % 4; k > 0; --k) image.pixels[random() % image.pixels.size()] ^= 0x10101;
    }
  }
}

// Pictures cover the top left of a bigger terminal; the rest is erased to the terminal's
// own background, whatever it showed before.
TEST(TerminalScreen, CoversABoundedPartOfAHugeTerminal) {
  std::mt19937 random(5);
  const int columns = Screen::kMaxColumns + 3, rows = Screen::kMaxRows + 2;
  Terminal terminal(columns, rows);
  Screen screen;
  screen.Reset(columns, rows);
  EXPECT_EQ(screen.Columns(), Screen::kMaxColumns);
  EXPECT_EQ(screen.Rows(), Screen::kMaxRows);
  const Image image = RandomImage(Screen::kMaxColumns, 2 * Screen::kMaxRows, random);
  std::string out, again;
  screen.Draw(image, out);
  terminal.Feed(out);
  ExpectShows(terminal, image, columns, rows);
  screen.Draw(image, again);
  EXPECT_EQ(again, "");
}

TEST(TerminalScreen, WritesOnlyWhatChanged) {
  std::mt19937 random(3);
  Image image = RandomImage(20, 10, random);
  Screen screen;
  screen.Reset(20, 5);
  std::string first, same, one;
  screen.Draw(image, first);
  screen.Draw(image, same);
  EXPECT_EQ(same, "");
  image.pixels[3 * 20 + 11] = 0x123456;
  screen.Draw(image, one);
  EXPECT_LT(one.size(), 40u) << one;
  // After a reset nothing is known, so everything is written again.
  screen.Reset(20, 5);
  std::string again;
  screen.Draw(image, again);
  EXPECT_GT(again.size(), first.size() / 2);
}

TEST(TerminalTitle, KeepsTextAndDropsWhatCouldControlTheTerminal) {
  const struct {
    std::string title, text;
  } cases[] = {
      {"42 fps", "42 fps"},
      {"", ""},
      {"a\x1b]0;x\x07"
       "b",
       "a]0;xb"},  // an embedded command cannot end ours
      {"tab\there\r\nDEL\x7f", "tabhereDEL"},
      {"caf\xc3\xa9 \xe2\x96\x80 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x96\x80 \xf0\x9f\x98\x80"},
      {"C1 \xc2\x9b"
       "31m \xc2\x9c!",
       "C1 31m !"},                  // CSI and ST as UTF-8
      {"raw \x9b\xff\xfe", "raw "},  // bytes that are not UTF-8
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong  "},
      {"cut \xe2\x96", "cut "},
      {"surrogate \xed\xa0\x80 past \xf4\x90\x80\x80", "surrogate  past "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TitleCommand(c.title), "\x1b]2;" + c.text + "\x07") << c.title;
  }
}

TEST(TerminalKeys, PicksOutCloseAndSuspend) {
  using K = std::vector<Key>;
  const struct {
    std::string bytes;
    K keys;
    bool escapePending;
  } cases[] = {
      {"q", {Key::Close}, false},
      {"Q", {Key::Close}, false},
      {"\x03", {Key::Close}, false},
      {"\x1a", {Key::Suspend}, false},
      {"x1 \r", {}, false},
      {"\x1b", {}, true},                            // Escape, or the start of a key's sequence
      {"\x1b[A\x1bOP\x1b[15~\x1b[1;5D", {}, false},  // arrows and function keys
      {"\x1bq", {}, false},                          // Alt with q
      {"\x1b]11;rgb:0/0/0\x1b\\q", {Key::Close}, false},  // a terminal's report, then q
      {"\x1b\x1b", {Key::Close}, true},
      {"\x1b[A\x1b", {}, true},
  };
  for (const auto& c : cases) {
    KeyReader reader;
    EXPECT_EQ(reader.Feed(c.bytes.data(), c.bytes.size()), c.keys) << c.bytes;
    EXPECT_EQ(reader.EscapePending(), c.escapePending) << c.bytes;
  }
}

TEST(TerminalKeys, ALoneEscapeClosesOnlyWhenNothingFollows) {
  KeyReader reader;
  EXPECT_EQ(reader.Feed("\x1b", 1), std::vector<Key>{});
  EXPECT_EQ(reader.Feed("[B", 2), std::vector<Key>{});  // the rest of an arrow, late
  EXPECT_EQ(reader.Flush(), std::vector<Key>{});
  EXPECT_EQ(reader.Feed("\x1b", 1), std::vector<Key>{});
  EXPECT_EQ(reader.Flush(), std::vector<Key>{Key::Close});
  EXPECT_FALSE(reader.EscapePending());
}

}  // namespace
}  // namespace lumvex::kit::term
