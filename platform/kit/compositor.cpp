/*
 * Finds the topmost draw that hides everything below it and paints upward from there, or from the
 * background if none does. Each draw is clipped to an area, which DrawOne() fills row by row
 * through the table from Columns(). That table is rewritten without a lock, so one Compositor
 * serves one thread at a time.
 */
#include "kit/compositor.h"

#include <algorithm>
#include <cstring>

namespace lumvex::kit {
void Compositor::Draw(const Scene& scene, const Canvas& canvas) {
  const PixelRect whole = Bounds(canvas.width, canvas.height);
  if (whole.IsEmpty()) return;
  const PixelRect bounds = whole.Intersect(Bounds(scene.width, scene.height));
  // Draws below the last one that covers the whole canvas cannot show.
  size_t first = scene.draws.size();
  while (first > 0 && Area(scene.draws[first - 1], bounds) != whole) --first;
  if (first == 0) {
    for (int32_t y = 0; y < canvas.height; ++y) {
      uint32_t* row = canvas.pixels + y * canvas.pitch;
      std::fill(row, row + canvas.width, kBackground | fFourth);
    }
  } else {
    // The search stops one past the covering draw: if the second of three covers the canvas, first
    // is 2 here and becomes index 1.
    --first;
  }
  for (size_t i = first; i < scene.draws.size(); ++i) {
    const PixelRect area = Area(scene.draws[i], bounds);
    if (!area.IsEmpty()) DrawOne(scene.draws[i], area, canvas);
  }
}

void Compositor::DrawOne(const BitmapDraw& d, PixelRect area, const Canvas& canvas) {
  const std::vector<int32_t>& columns = Columns(d, area);
  const size_t rowBytes = 4 * static_cast<size_t>(area.Width());
  // No valid row index is negative, so the area's first row is always scaled and the copy never
  // reads above the area.
  int32_t lastRow = -1;
  for (int32_t y = area.top; y <= area.bottom; ++y) {
    uint32_t* out = canvas.pixels + y * canvas.pitch + area.left;
    const int32_t sy = SourceRow(y, d.source, d.destination, d.imageHeight) - d.part.top;
    if (sy == lastRow) {
      // An enlarged row repeats: the row above is already this one.
      std::memcpy(out, out - canvas.pitch, rowBytes);
      continue;
    }
    lastRow = sy;
    const uint32_t* in = &d.pixels[static_cast<size_t>(sy) * static_cast<size_t>(d.part.Width())];
    for (size_t x = 0; x < columns.size(); ++x) out[x] = in[columns[x]] | fFourth;
  }
}

const std::vector<int32_t>& Compositor::Columns(const BitmapDraw& d, PixelRect area) {
  // The clip needs no test of its own, as it acts only through area.
  if (area == fColumnsArea && d.source == fColumnsSource && d.destination == fColumnsDestination &&
      d.part == fColumnsPart && d.imageWidth == fColumnsImageWidth) {
    return fColumns;
  }
  fColumns.resize(static_cast<size_t>(area.Width()));
  for (int32_t x = area.left; x <= area.right; ++x) {
    // Stored rows begin at part.left: bitmap column 7 with part.left 5 becomes index 2.
    fColumns[static_cast<size_t>(x - area.left)] =
        SourceColumn(x, d.source, d.destination, d.imageWidth) - d.part.left;
  }
  fColumnsArea = area;
  fColumnsSource = d.source;
  fColumnsDestination = d.destination;
  fColumnsPart = d.part;
  fColumnsImageWidth = d.imageWidth;
  return fColumns;
}

}  // namespace lumvex::kit
