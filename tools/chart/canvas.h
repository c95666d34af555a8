// One drawing, two forms: SVG written as text (its words stay words, to find, select and
// read aloud), and PNG painted by cairo.
#pragma once

#include <memory>
#include <string>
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

class Canvas {
 public:
  virtual ~Canvas() = default;
  // A line through `points`.
  virtual void Line(const std::vector<Point>& points, Colour colour, double width,
                    const std::string& role) = 0;
  // Vertical strokes, each from points[2i] to points[2i + 1], faint: a spread of values.
  virtual void Spans(const std::vector<Point>& points, Colour colour, double opacity,
                     const std::string& role) = 0;
  virtual void Rectangle(double x, double y, double width, double height, Colour fill) = 0;
  virtual void Dot(Point at, double radius, Colour colour) = 0;
  virtual void Text(Point at, const std::string& text, double size, Anchor anchor,
                    Colour colour) = 0;
  // Where a panel's values lie: value `v0` at y0 and `v1` at y1 (for readers of the file).
  virtual void Panel(const std::string& name, double y0, double y1, double v0, double v1) = 0;
  // The picture's bytes.
  virtual std::string Finish() = 0;
};

std::unique_ptr<Canvas> SvgCanvas(int width, int height);
std::unique_ptr<Canvas> PngCanvas(int width, int height);

}  // namespace lumvex::chart
