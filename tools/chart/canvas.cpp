#include "canvas.h"

#include <cairo.h>

#include <cstdio>

namespace lumvex::chart {
namespace {

std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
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
    fText = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
            std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
            std::to_string(width) + " " + std::to_string(height) +
            "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n";
  }
  void Line(const std::vector<Point>& points, Colour colour, double width,
            const std::string& role) override {
    if (points.empty()) return;
    fText += "<polyline class=\"" + role + "\" fill=\"none\" stroke=\"" + colour.Hex() +
             "\" stroke-width=\"" + Num(width) + "\" stroke-linejoin=\"round\" points=\"";
    for (const Point& p : points) {
      fText += Num(p.x);
      fText += ',';
      fText += Num(p.y);
      fText += ' ';
    }
    fText += "\"/>\n";
  }
  void Spans(const std::vector<Point>& points, Colour colour, double opacity,
             const std::string& role) override {
    if (points.empty()) return;
    fText += "<path class=\"" + role + "\" stroke=\"" + colour.Hex() + "\" stroke-opacity=\"" +
             Num(opacity) + "\" stroke-width=\"1\" d=\"";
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
  void Panel(const std::string& name, double y0, double y1, double v0, double v1) override {
    fText += "<desc class=\"panel\" data-name=\"" + name + "\" data-y0=\"" + Num(y0) +
             "\" data-y1=\"" + Num(y1) + "\" data-v0=\"" + std::to_string(v0) + "\" data-v1=\"" +
             std::to_string(v1) + "\"/>\n";
  }
  std::string Finish() override { return fText + "</svg>\n"; }

 private:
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
    cairo_destroy(fCairo);
    cairo_surface_destroy(fSurface);
  }
  void Line(const std::vector<Point>& points, Colour c, double width,
            const std::string&) override {
    if (points.empty()) return;
    cairo_move_to(fCairo, points[0].x, points[0].y);
    for (const Point& p : points) cairo_line_to(fCairo, p.x, p.y);
    cairo_set_line_join(fCairo, CAIRO_LINE_JOIN_ROUND);
    Stroke(c, 1, width);
  }
  void Spans(const std::vector<Point>& points, Colour c, double opacity,
             const std::string&) override {
    for (size_t i = 0; i + 1 < points.size(); i += 2) {
      cairo_move_to(fCairo, points[i].x, points[i].y);
      cairo_line_to(fCairo, points[i + 1].x, points[i + 1].y);
    }
    Stroke(c, opacity, 1);
  }
  void Rectangle(double x, double y, double w, double h, Colour c) override {
    cairo_set_source_rgb(fCairo, c.red, c.green, c.blue);
    cairo_rectangle(fCairo, x, y, w, h);
    cairo_fill(fCairo);
  }
  void Dot(Point at, double radius, Colour c) override {
    cairo_set_source_rgb(fCairo, c.red, c.green, c.blue);
    cairo_arc(fCairo, at.x, at.y, radius, 0, 6.283185307179586);
    cairo_fill(fCairo);
  }
  void Text(Point at, const std::string& text, double size, Anchor anchor, Colour c) override {
    cairo_set_font_size(fCairo, size);
    cairo_text_extents_t extents;
    cairo_text_extents(fCairo, text.c_str(), &extents);
    const double shift = anchor == Anchor::kStart    ? 0
                         : anchor == Anchor::kMiddle ? extents.x_advance / 2
                                                     : extents.x_advance;
    cairo_set_source_rgb(fCairo, c.red, c.green, c.blue);
    cairo_move_to(fCairo, at.x - shift, at.y);
    cairo_show_text(fCairo, text.c_str());
  }
  void Panel(const std::string&, double, double, double, double) override {}
  std::string Finish() override {
    std::string bytes;
    cairo_surface_write_to_png_stream(
        fSurface,
        [](void* out, const unsigned char* data, unsigned int length) {
          static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    return bytes;
  }

 private:
  void Stroke(Colour c, double opacity, double width) {
    cairo_set_source_rgba(fCairo, c.red, c.green, c.blue, opacity);
    cairo_set_line_width(fCairo, width);
    cairo_stroke(fCairo);
  }

  cairo_surface_t* fSurface;
  cairo_t* fCairo;
};

}  // namespace

std::string Colour::Hex() const {
  char text[8];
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
