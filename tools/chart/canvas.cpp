/*
 * Turns one set of drawing calls into either SVG text or PNG bytes, so that a picture is laid out
 * once for both. The two forms take the same pixel coordinates, with y growing downwards, and
 * later calls paint over earlier ones, so backgrounds have to come first. The SVG form appends
 * elements to one string, which Finish() closes; the PNG form paints at once on a cairo surface in
 * memory, which Finish() encodes. Callers choose a form through the two functions at the end and
 * then see only a Canvas.
 */
#include "canvas.h"

#include <cairo.h>

#include <cstdio>

#include "text.h"

namespace lumvex::chart {
namespace {

// Rounds to a tenth of a pixel, which keeps long paths short: 12.34 becomes "12.3".
std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Plain text with XML's five special characters written as entities.
std::string Escaped(const std::string& raw) {
  // PlainText() runs before the escaping, so that whatever it puts into the text is escaped too.
  const std::string text = PlainText(raw);
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

const char* AnchorName(Anchor a) {
  return a == Anchor::kStart ? "start" : a == Anchor::kMiddle ? "middle" : "end";
}

class Svg final : public Canvas {
 public:
  Svg(int width, int height) {
    // The viewBox repeats the size in pixels, so one unit of a coordinate is one pixel. The svg
    // element stays open until Finish().
    fText = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
            std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
            std::to_string(width) + " " + std::to_string(height) +
            "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n";
  }
  void Lines(const std::vector<std::vector<Point>>& lines, const Pen& pen,
             const std::string& role) override {
    // Steps across and up or down take one number (H, V) rather than two: a line of a
    // step a pixel column takes half the room.
    std::string d;
    for (const std::vector<Point>& line : lines) {
      std::string lastX, lastY;
      for (size_t i = 0; i < line.size(); ++i) {
        std::string x = Num(line[i].x), y = Num(line[i].y);
        // Compares the rounded text, not the doubles, so a move of less than the last decimal
        // counts as level. The points (76, 100), (77, 100), (77, 90) give "M76.0 100.0H77.0V90.0".
        // The first point of each line must be an M, or the line would be joined to the one before
        // it.
        if (i > 0 && y == lastY) {
          d += 'H' + x;
        } else if (i > 0 && x == lastX) {
          d += 'V' + y;
        } else {
          d += (i == 0 ? 'M' : 'L') + x + ' ' + y;
        }
        lastX = std::move(x);
        lastY = std::move(y);
      }
    }
    // Without a single point there is nothing to stroke, so no element is written.
    if (d.empty()) return;
    fText += "<path class=\"" + role + "\" fill=\"none\" " + Stroke(pen) +
             " stroke-linejoin=\"round\" d=\"" + d + "\"/>\n";
  }
  void Spans(const std::vector<Point>& points, const Pen& pen,
             const std::string& role) override {
    if (points.empty()) return;
    fText += "<path class=\"" + role + "\" " + Stroke(pen) + " d=\"";
    // Takes the points in pairs and leaves out an odd one at the end. V carries only the second
    // point's y, so both points of a pair must share their x for the SVG and the PNG to agree.
    for (size_t i = 0; i + 1 < points.size(); i += 2) {
      fText += 'M';
      fText += Num(points[i].x);
      fText += ' ';
      fText += Num(points[i].y);
      fText += 'V';
      fText += Num(points[i + 1].y);
    }
    fText += "\"/>\n";
  }
  void Rectangle(double x, double y, double w, double h, Colour fill) override {
    fText += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) +
             "\" height=\"" + Num(h) + "\" fill=\"" + fill.Hex() + "\"/>\n";
  }
  void Dot(Point at, double radius, Colour colour) override {
    fText += "<circle cx=\"" + Num(at.x) + "\" cy=\"" + Num(at.y) + "\" r=\"" + Num(radius) +
             "\" fill=\"" + colour.Hex() + "\"/>\n";
  }
  void Text(Point at, const std::string& text, double size, Anchor anchor,
            Colour colour) override {
    fText += "<text x=\"" + Num(at.x) + "\" y=\"" + Num(at.y) + "\" font-size=\"" + Num(size) +
             "\" text-anchor=\"" + AnchorName(anchor) + "\" fill=\"" + colour.Hex() + "\">" +
             Escaped(text) + "</text>\n";
  }
  void Panel(const std::string& name,
             const std::vector<std::pair<std::string, double>>& data) override {
    // A desc element is not painted, so the numbers travel in the file without changing the
    // picture. The name and the keys become part of the markup as they stand, so they must be
    // plain words such as "frame-time" and "y0".
    fText += "<desc class=\"panel\" data-name=\"" + name + "\"";
    for (const auto& [key, value] : data) {
      char number[40];
      // Six decimals here, not Num()'s one: these values are for calculating with, not for placing
      // a shape.
      std::snprintf(number, sizeof number, "%.6f", value);
      fText += " data-" + key + "=\"" + number + "\"";
    }
    fText += "/>\n";
  }
  // The closing tag goes on a copy, so fText itself stays open for more elements.
  std::string Finish() override { return fText + "</svg>\n"; }

 private:
  static std::string Stroke(const Pen& pen) {
    std::string text = "stroke=\"" + pen.colour.Hex() + "\" stroke-width=\"" + Num(pen.width) + "\"";
    // Full opacity and a solid line are SVG's defaults, so their attributes are left out.
    if (pen.opacity < 1) text += " stroke-opacity=\"" + Num(pen.opacity) + "\"";
    if (!pen.dash.empty()) {
      text += " stroke-dasharray=\"";
      for (size_t i = 0; i < pen.dash.size(); ++i) {
        if (i > 0) text += ' ';
        text += Num(pen.dash[i]);
      }
      text += "\"";
    }
    return text;
  }

  std::string fText;
};

class Png final : public Canvas {
 public:
  Png(int width, int height)
      : fSurface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)),
        fCairo(cairo_create(fSurface)) {
    cairo_select_font_face(fCairo, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
  }
  ~Png() override {
    // The context goes before the surface it draws on. Each create call gave this object one
    // reference, which is released here.
    cairo_destroy(fCairo);
    cairo_surface_destroy(fSurface);
  }
  void Lines(const std::vector<std::vector<Point>>& lines, const Pen& pen,
             const std::string&) override {
    for (const std::vector<Point>& line : lines) {
      if (line.empty()) continue;
      cairo_move_to(fCairo, line[0].x, line[0].y);
      for (const Point& p : line) cairo_line_to(fCairo, p.x, p.y);
    }
    cairo_set_line_join(fCairo, CAIRO_LINE_JOIN_ROUND);
    // All the lines form one path that is stroked in one go; stroking also empties the path, so
    // the next call starts afresh.
    Stroke(pen);
  }
  void Spans(const std::vector<Point>& points, const Pen& pen, const std::string&) override {
    for (size_t i = 0; i + 1 < points.size(); i += 2) {
      cairo_move_to(fCairo, points[i].x, points[i].y);
      cairo_line_to(fCairo, points[i + 1].x, points[i + 1].y);
    }
    Stroke(pen);
  }
  void Rectangle(double x, double y, double w, double h, Colour c) override {
    cairo_set_source_rgb(fCairo, c.red, c.green, c.blue);
    cairo_rectangle(fCairo, x, y, w, h);
    cairo_fill(fCairo);
  }
  void Dot(Point at, double radius, Colour c) override {
    cairo_set_source_rgb(fCairo, c.red, c.green, c.blue);
    // The angles are in radians: from 0 to two pi is the full circle.
    cairo_arc(fCairo, at.x, at.y, radius, 0, 6.283185307179586);
    cairo_fill(fCairo);
  }
  void Text(Point at, const std::string& raw, double size, Anchor anchor, Colour c) override {
    // Cairo draws nothing of text that is not UTF-8.
    const std::string text = PlainText(raw);
    cairo_set_font_size(fCairo, size);
    cairo_text_extents_t extents;
    // Measured after the font size is set, since the extents depend on it. Cairo draws from the
    // left end of the text, so the anchor becomes a shift: with an advance of 40 and x at 100,
    // middle starts at 80 and end at 60.
    cairo_text_extents(fCairo, text.c_str(), &extents);
    const double shift = anchor == Anchor::kStart    ? 0
                         : anchor == Anchor::kMiddle ? extents.x_advance / 2
                                                     : extents.x_advance;
    cairo_set_source_rgb(fCairo, c.red, c.green, c.blue);
    cairo_move_to(fCairo, at.x - shift, at.y);
    cairo_show_text(fCairo, text.c_str());
  }
  void Panel(const std::string&, const std::vector<std::pair<std::string, double>>&) override {}
  std::string Finish() override {
    std::string bytes;
    cairo_surface_write_to_png_stream(
        fSurface,
        [](void* out, const unsigned char* data, unsigned int length) {
          // Cairo hands over the PNG in pieces, so each is appended to the string that was passed
          // in as `out`.
          static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    return bytes;
  }

 private:
  void Stroke(const Pen& pen) {
    const Colour& c = pen.colour;
    cairo_set_source_rgba(fCairo, c.red, c.green, c.blue, pen.opacity);
    cairo_set_line_width(fCairo, pen.width);
    // The dash stays set in the context from one stroke to the next, so it is set each time; a
    // count of 0 turns dashing off again for a solid line.
    cairo_set_dash(fCairo, pen.dash.data(), static_cast<int>(pen.dash.size()), 0);
    cairo_stroke(fCairo);
  }

  // Declared before fCairo because members are initialised in this order and the context is
  // created from the surface.
  cairo_surface_t* fSurface;
  cairo_t* fCairo;
};

}  // namespace

std::string Colour::Hex() const {
  char text[8];
  // Expects components from 0 to 1, so that each takes two digits and the text fits its 8 bytes.
  // Adding 0.5 rounds to the nearest: 0.88 gives 224.9, cut to 224, which is "e0".
  const auto byte = [](double v) { return static_cast<int>(v * 255 + 0.5); };
  std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(red), byte(green), byte(blue));
  return text;
}

std::unique_ptr<Canvas> SvgCanvas(int width, int height) {
  return std::make_unique<Svg>(width, height);
}
std::unique_ptr<Canvas> PngCanvas(int width, int height) {
  return std::make_unique<Png>(width, height);
}

}  // namespace lumvex::chart
