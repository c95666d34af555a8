#include "term/screen.h"

#include <algorithm>

namespace lumvex::kit::term {
namespace {

constexpr char kUpperHalf[] = "\xe2\x96\x80";  // U+2580: foreground above, background below
constexpr char kLowerHalf[] = "\xe2\x96\x84";  // U+2584
constexpr char kFullBlock[] = "\xe2\x96\x88";  // U+2588

void AppendDecimal(unsigned value, std::string& out) {
  if (value >= 100) out += static_cast<char>('0' + value / 100);
  if (value >= 10) out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// One colour's part of a Select Graphic Rendition: "38;2;r;g;b" for the foreground
// (base 38) or "48;2;..." for the background, "39" or "49" for the terminal's own.
void AppendColour(unsigned base, Colour colour, std::string& out) {
  if (colour == kDefaultColour) {
    AppendDecimal(base + 1, out);
    return;
  }
  AppendDecimal(base, out);
  out += ";2;";
  AppendDecimal(colour >> 16 & 0xff, out);
  out += ';';
  AppendDecimal(colour >> 8 & 0xff, out);
  out += ';';
  AppendDecimal(colour & 0xff, out);
}

Colour PixelAt(const Image& image, int32_t x, int32_t y) {
  if (x >= image.width || y >= image.height) return kDefaultColour;
  return image.pixels[static_cast<size_t>(y) * image.width + x] & 0xffffff;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when there is none there.
// Overlong forms, surrogates and code points past U+10FFFF are not well-formed.
size_t SequenceAt(const std::string& s, size_t i, uint32_t* codePoint) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t length = 0;
  uint32_t cp = 0, least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, cp = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, cp = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (next & 0x3f);
  }
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *codePoint = cp;
  return length;
}

}  // namespace

void Screen::Reset(int32_t columns, int32_t rows) {
  fTerminalColumns = columns;
  fTerminalRows = rows;
  fColumns = std::min(columns, kMaxColumns);
  fRows = std::min(rows, kMaxRows);
  fOutsideUnknown = fColumns < columns || fRows < rows;
  // A new vector, not assign(): a screen that shrank gives its memory back.
  fCells = std::vector<Cell>(static_cast<size_t>(fColumns) * static_cast<size_t>(fRows));
  fForeground = fBackground = kUnknownColour;
  fCursorColumn = fCursorRow = -1;
}

void Screen::Draw(const Image& image, std::string& out) {
  // Anything else written to the terminal (a message on standard error, say) may have
  // moved the cursor since the last picture.
  fCursorColumn = fCursorRow = -1;
  for (int32_t row = 0; row < fRows; ++row) {
    for (int32_t column = 0; column < fColumns; ++column) {
      const Cell want{PixelAt(image, column, 2 * row), PixelAt(image, column, 2 * row + 1)};
      Cell& shown = fCells[static_cast<size_t>(row) * fColumns + column];
      if (shown == want) continue;
      MoveTo(column, row, out);
      Put(want, out);
      shown = want;
    }
  }
  if (fOutsideUnknown) ClearOutside(out);
}

// Erases the rest of each covered row, then every row below them. An erase fills with the
// pen's background, so that is the terminal's own first.
void Screen::ClearOutside(std::string& out) {
  SetPen(fForeground, kDefaultColour, out);
  if (fTerminalColumns > fColumns) {
    for (int32_t row = 0; row < fRows; ++row) {
      MoveTo(fColumns, row, out);
      out += "\x1b[K";
    }
  }
  if (fTerminalRows > fRows) {
    MoveTo(0, fRows, out);
    out += "\x1b[J";
  }
  fOutsideUnknown = false;
}

void Screen::MoveTo(int32_t column, int32_t row, std::string& out) {
  if (row == fCursorRow && column == fCursorColumn) return;
  out += "\x1b[";
  if (row == fCursorRow && column > fCursorColumn) {
    AppendDecimal(static_cast<unsigned>(column - fCursorColumn), out);
    out += 'C';
  } else {
    AppendDecimal(static_cast<unsigned>(row + 1), out);
    out += ';';
    AppendDecimal(static_cast<unsigned>(column + 1), out);
    out += 'H';
  }
  fCursorColumn = column;
  fCursorRow = row;
}

// A cell of one colour is a space on that background or a full block in that foreground,
// whichever the pen already holds; a cell of two is an upper half block. The lower half
// block serves only where the upper pixel is the terminal's background, which no
// foreground can show.
void Screen::Put(const Cell& cell, std::string& out) {
  if (cell.top == cell.bottom) {
    if (cell.top == fBackground) {
      out += ' ';
    } else if (cell.top == fForeground && cell.top != kDefaultColour) {
      out += kFullBlock;
    } else {
      SetPen(fForeground, cell.top, out);
      out += ' ';
    }
  } else if (cell.top == kDefaultColour) {
    SetPen(cell.bottom, kDefaultColour, out);
    out += kLowerHalf;
  } else {
    SetPen(cell.top, cell.bottom, out);
    out += kUpperHalf;
  }
  // Past the last column the cursor waits to wrap, which terminals handle differently.
  if (++fCursorColumn >= fColumns) fCursorColumn = fCursorRow = -1;
}

void Screen::SetPen(Colour fg, Colour bg, std::string& out) {
  const bool newFg = fg != fForeground, newBg = bg != fBackground;
  if (!newFg && !newBg) return;
  out += "\x1b[";
  if (newFg) AppendColour(38, fg, out);
  if (newFg && newBg) out += ';';
  if (newBg) AppendColour(48, bg, out);
  out += 'm';
  fForeground = fg;
  fBackground = bg;
}

std::string TitleCommand(const std::string& title) {
  std::string out = "\x1b]2;";
  for (size_t i = 0; i < title.size();) {
    const auto byte = static_cast<unsigned char>(title[i]);
    if (byte < 0x80) {
      if (byte >= 0x20 && byte != 0x7f) out += title[i];
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t length = SequenceAt(title, i, &cp);
    if (length == 0) {
      ++i;
      continue;
    }
    if (cp >= 0xa0) out.append(title, i, length);
    i += length;
  }
  out += '\x07';
  return out;
}

}  // namespace lumvex::kit::term
