// What the terminal display writes: a window's pixels as character cells of two pixel rows
// each, in 24-bit colour, and the window's title. Pure functions of their inputs, so that
// they can be tested without a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/pixels.h"

namespace lumvex::kit::term {

// A colour as 0x00RRGGBB, or one of the two markers below, which no pixel can be.
using Colour = uint32_t;
// The terminal's own background: cells outside the picture.
constexpr Colour kDefaultColour = 1u << 24;
// Not known to be on the screen: forces the cell or the pen to be written.
constexpr Colour kUnknownColour = 1u << 25;

// One character cell: the upper and the lower pixel.
struct Cell {
  Colour top = kUnknownColour, bottom = kUnknownColour;
  bool operator==(const Cell&) const = default;
};

// What the terminal shows, as far as this process has drawn it: the cells, row by row,
// and the colours the terminal's pen holds.
//
// Pictures cover at most kMaxColumns x kMaxRows cells from the top left corner, which is
// more than any picture needs; a larger terminal shows its own background around them.
// So a huge terminal costs no more memory, and each picture no more bytes, than that.
class Screen {
 public:
  static constexpr int32_t kMaxColumns = 1000, kMaxRows = 500;

  // A screen of `columns` x `rows` cells (the terminal's size) of unknown content and pen;
  // the next picture redraws every cell.
  void Reset(int32_t columns, int32_t rows);
  // The cells that pictures cover.
  int32_t Columns() const { return fColumns; }
  int32_t Rows() const { return fRows; }
  // The terminal's size, as last reset.
  int32_t TerminalColumns() const { return fTerminalColumns; }
  int32_t TerminalRows() const { return fTerminalRows; }

  // Appends to `out` what turns the screen into `image`: its pixel (x, y) becomes the upper
  // (y even) or lower half of cell (x, y / 2). Cells the image does not reach get the
  // terminal's background, as do those past the covered ones after a reset. Only cells
  // that differ from the screen are written.
  void Draw(const Image& image, std::string& out);

 private:
  void ClearOutside(std::string& out);
  void MoveTo(int32_t column, int32_t row, std::string& out);
  void Put(const Cell& cell, std::string& out);
  void SetPen(Colour fg, Colour bg, std::string& out);

  int32_t fColumns = 0, fRows = 0;
  int32_t fTerminalColumns = 0, fTerminalRows = 0;
  // The terminal's cells past the covered ones are not known to be its background.
  bool fOutsideUnknown = false;
  std::vector<Cell> fCells;
  Colour fForeground = kUnknownColour, fBackground = kUnknownColour;
  // The cursor's cell, or -1 when it is not known.
  int32_t fCursorColumn = -1, fCursorRow = -1;
};

// The operating system command that sets the terminal's title to `title`, with every
// control character (C0, DEL and C1) and every byte that is not well-formed UTF-8 left out,
// so that the text cannot end the command early or start one of its own.
std::string TitleCommand(const std::string& title);

}  // namespace lumvex::kit::term
