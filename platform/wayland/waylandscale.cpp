// Scale: the outputs the compositor announces, the ones each window is on, and pictures
// drawn at the outputs' pixels.
#include <algorithm>
#include <cmath>
#include <limits>

#include "waylanddisplay.h"

namespace lumvex::kit::wayland {
namespace {

// wl_output 3 has release; later versions add events this backend has no use for.
constexpr uint32_t kOutputVersion = 3;

void OnGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                const char*, int32_t) {}
void OnMode(void* data, wl_output*, uint32_t flags, int32_t, int32_t, int32_t refresh) {
  if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) static_cast<Output*>(data)->refresh = refresh;
}
void OnOutputDone(void* data, wl_output*) {
  auto& output = *static_cast<Output*>(data);
  output.display->OutputDone(output);
}
void OnScale(void* data, wl_output*, int32_t scale) {
  static_cast<Output*>(data)->pendingScale = std::max(scale, 1);
}
// The table's later slots (events of versions not bound) stay empty.
const wl_output_listener* OutputListener() {
  static const wl_output_listener table = [] {
    wl_output_listener t{};
    t.geometry = OnGeometry;
    t.mode = OnMode;
    t.done = OnOutputDone;
    t.scale = OnScale;
    return t;
  }();
  return &table;
}

void OnEnter(void* data, wl_surface*, wl_output* output) {
  auto& w = *static_cast<WaylandWindow*>(data);
  w.display->Entered(w, output);
}
void OnLeave(void* data, wl_surface*, wl_output* output) {
  auto& w = *static_cast<WaylandWindow*>(data);
  w.display->Left(w, output);
}
// Newer libwayland-client versions add events of wl_surface 6, which is not bound.
const wl_surface_listener* SurfaceListener() {
  static const wl_surface_listener table = [] {
    wl_surface_listener t{};
    t.enter = OnEnter;
    t.leave = OnLeave;
    return t;
  }();
  return &table;
}

void OnPreferredScale(void* data, wp_fractional_scale_v1*, uint32_t scale) {
  auto& w = *static_cast<WaylandWindow*>(data);
  if (scale == 0 || scale == w.preferredScale) return;
  w.preferredScale = scale;
  w.redraw = true;
}
const wp_fractional_scale_v1_listener kFractionalScaleListener = {OnPreferredScale};

// Edge `e` of a logical extent of `from` units on `to` pixels: the pixel edge at or left
// of e * to / from.
int32_t PixelEdge(int64_t e, int32_t from, int32_t to) {
  const int64_t product = e * to;
  int64_t edge = product / from;
  if (product % from != 0 && product < 0) --edge;
  return static_cast<int32_t>(std::clamp<int64_t>(edge, std::numeric_limits<int32_t>::min() / 2,
                                                  std::numeric_limits<int32_t>::max() / 2));
}

// A rectangle of logical pixels as the buffer's pixels it covers. An empty one stays empty.
PixelRect InPixels(PixelRect r, int32_t width, int32_t height, int32_t pixelWidth,
                   int32_t pixelHeight) {
  return {PixelEdge(r.left, width, pixelWidth), PixelEdge(r.top, height, pixelHeight),
          PixelEdge(int64_t{r.right} + 1, width, pixelWidth) - 1,
          PixelEdge(int64_t{r.bottom} + 1, height, pixelHeight) - 1};
}

}  // namespace

// The fractional-scale protocol's rule: the logical size times the scale, rounded half
// away from zero. The integer one: the logical size times the buffer scale.
int32_t WaylandWindow::Pixels(int32_t logical) const {
  if (viewport != nullptr && preferredScale > 0) {
    const int64_t pixels = (static_cast<int64_t>(logical) * preferredScale + 60) / 120;
    return static_cast<int32_t>(std::max<int64_t>(pixels, 1));
  }
  return logical * scale;
}

void WaylandDisplay::AddOutput(wl_registry* registry, uint32_t name, uint32_t version) {
  auto output = std::make_unique<Output>();
  output->display = this;
  output->name = name;
  output->version = std::min(version, kOutputVersion);
  output->output = static_cast<wl_output*>(
      wl_registry_bind(registry, name, &wl_output_interface, output->version));
  wl_output_add_listener(output->output, OutputListener(), output.get());
  fOutputs.push_back(std::move(output));
}

// An output (or a seat) unplugged: its object goes. Windows that still name it find it no more (the
// registry never gives a name again).
void WaylandDisplay::GlobalRemoved(uint32_t name) {
  if (RemoveSeat(name)) return;
  const auto it = std::ranges::find_if(fOutputs, [&](const auto& o) { return o->name == name; });
  if (it == fOutputs.end()) return;
  if ((*it)->version >= 3) {
    wl_output_release((*it)->output);
  } else {
    wl_output_destroy((*it)->output);
  }
  fOutputs.erase(it);
}

// Windows on the output take its new scale at their next pass.
void WaylandDisplay::OutputDone(Output& output) { output.scale = output.pendingScale; }

void WaylandDisplay::Entered(WaylandWindow& w, wl_output* output) {
  const auto it =
      std::ranges::find_if(fOutputs, [&](const auto& o) { return o->output == output; });
  // Outputs that libdecor's plugin bound for its own surfaces are not ours to follow.
  if (it == fOutputs.end() || std::ranges::find(w.outputs, (*it)->name) != w.outputs.end()) return;
  w.outputs.push_back((*it)->name);
  w.offOutputs = false;
}

void WaylandDisplay::Left(WaylandWindow& w, wl_output* output) {
  for (const auto& o : fOutputs) {
    if (o->output == output && std::erase(w.outputs, o->name) > 0 && w.outputs.empty()) {
      w.offOutputs = true;
    }
  }
}

// The window's surface reports the outputs it is on; where the compositor offers them, it
// gets its preferred fractional scale and a viewport.
void WaylandDisplay::FollowScale(WaylandWindow& w) {
  wl_surface_add_listener(w.surface, SurfaceListener(), &w);
  if (fViewporter == nullptr || fFractionalScales == nullptr) return;
  w.viewport = wp_viewporter_get_viewport(fViewporter, w.surface);
  w.fractionalScale =
      wp_fractional_scale_manager_v1_get_fractional_scale(fFractionalScales, w.surface);
  wp_fractional_scale_v1_add_listener(w.fractionalScale, &kFractionalScaleListener, &w);
}

// The highest scale of the outputs the window is on. A window on none (not yet shown, or
// its output gone) keeps the scale it has. Buffer scales need wl_compositor 3.
void WaylandDisplay::UpdateScale(WaylandWindow& w) {
  const int32_t pixelWidth = w.PixelWidth(), pixelHeight = w.PixelHeight();
  int32_t scale = 0;
  for (const auto& o : fOutputs) {
    if (std::ranges::find(w.outputs, o->name) != w.outputs.end()) scale = std::max(scale, o->scale);
  }
  if (scale > 0 && fCompositorVersion >= 3) w.scale = scale;
  // Buffers stay within the kit's largest extent: a window too large for that is drawn at a
  // lower scale, which the compositor enlarges.
  while (w.scale > 1 && std::max(w.width, w.height) * w.scale > kMaxExtent) --w.scale;
  // A new scale is a new picture (a new fractional one asks for it when it comes).
  if (w.PixelWidth() != pixelWidth || w.PixelHeight() != pixelHeight) w.redraw = true;
}

// What the surface must be told, in the commit of a picture, for its buffer to show at the
// window's logical size.
void WaylandDisplay::TellScale(WaylandWindow& w) {
  if (w.viewport != nullptr && w.preferredScale > 0) {
    // The viewport does all the scaling: a buffer scale set before the preferred scale
    // came would divide the buffer again (and its size by an integer it need not hold).
    if (w.bufferScale != 1) {
      wl_surface_set_buffer_scale(w.surface, 1);
      w.bufferScale = 1;
    }
    if (w.destinationWidth != w.width || w.destinationHeight != w.height) {
      wp_viewport_set_destination(w.viewport, w.width, w.height);
      w.destinationWidth = w.width;
      w.destinationHeight = w.height;
    }
    return;
  }
  if (w.bufferScale != w.scale) {
    wl_surface_set_buffer_scale(w.surface, w.scale);
    w.bufferScale = w.scale;
  }
}

// The scene as drawn on the buffer's pixels: each draw's rectangles enlarged with the
// window, so that the kit's nearest rule scales the source straight to the real pixels.
const Scene& WaylandDisplay::SceneInPixels(WaylandWindow& w) {
  const int32_t pixelWidth = w.PixelWidth(), pixelHeight = w.PixelHeight();
  if (pixelWidth == w.width && pixelHeight == w.height) return w.scene;
  const auto inPixels = [&](PixelRect r) {
    return InPixels(r, w.width, w.height, pixelWidth, pixelHeight);
  };
  w.scaled.width = PixelEdge(w.scene.width, w.width, pixelWidth);
  w.scaled.height = PixelEdge(w.scene.height, w.height, pixelHeight);
  w.scaled.serial = w.scene.serial;
  w.scaled.draws.resize(w.scene.draws.size());
  for (size_t i = 0; i < w.scene.draws.size(); ++i) {
    // Copying into the draw of the picture before keeps its pixels' buffer.
    BitmapDraw& to = w.scaled.draws[i];
    to = w.scene.draws[i];
    to.destination = inPixels(to.destination);
    to.clip = inPixels(to.clip);
  }
  return w.scaled;
}

}  // namespace lumvex::kit::wayland
