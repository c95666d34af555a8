// One drawing, two forms: SVG written as text (its words stay words, to find, select and
// read aloud), and PNG painted by cairo.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumvex::chart {

struct Colour {
  double red, green, blue;
  std::string Hex() const;
};

struct Point {
  double x, y;
};

enum class Anchor { kStart, kMiddle, kEnd };

// How a line is drawn: `dash` holds the lengths of its dashes and gaps, in pixels (none for
// a solid line).
struct Pen {
  Colour colour;
  double width = 1;
  std::vector<double> dash = {};
  double opacity = 1;
};

// Text given to a canvas may be any bytes: it is drawn as PlainText() makes it.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // Lines, each through its points.
  virtual void Lines(const std::vector<std::vector<Point>>& lines, const Pen& pen,
                     const std::string& role) = 0;
  // Vertical strokes, each from points[2i] to points[2i + 1].
  virtual void Spans(const std::vector<Point>& points, const Pen& pen,
                     const std::string& role) = 0;
  virtual void Rectangle(double x, double y, double width, double height, Colour fill) = 0;
  virtual void Dot(Point at, double radius, Colour colour) = 0;
  virtual void Text(Point at, const std::string& text, double size, Anchor anchor,
                    Colour colour) = 0;
  // Where a panel's values lie, for readers of the file: named numbers ("y0", "v0", ...).
  virtual void Panel(const std::string& name,
                     const std::vector<std::pair<std::string, double>>& data) = 0;
  // The picture's bytes.
  virtual std::string Finish() = 0;
};

std::unique_ptr<Canvas> SvgCanvas(int width, int height);
std::unique_ptr<Canvas> PngCanvas(int width, int height);

}  // namespace lumvex::chart
