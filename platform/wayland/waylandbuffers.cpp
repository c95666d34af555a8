// Pictures: each drawn into a shared-memory buffer and committed once the compositor has
// shown the one before, in the modes paced by the refresh (mailbox, fifo), or else as
// soon as a buffer is free (immediate).
#include <sys/mman.h>
#include <unistd.h>

#include <limits>

#include "kit/backingstore.h"
#include "waylanddisplay.h"

namespace lumvex::kit::wayland {
namespace {

void OnRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener kBufferListener = {OnRelease};

}  // namespace

// The newest content, once the compositor has a size for the window and, in the modes that
// wait for a refresh, has shown the picture before. Whatever came between two pictures is
// never drawn (in fifo and immediate mode nothing comes between: the drawing thread waits
// until the display has taken its frame).
void WaylandDisplay::Present(WaylandWindow& w) {
  CountFrameDone(w);
  const auto now = std::chrono::steady_clock::now();
  FollowSight(w, now);
  // Unseen, the window gets a picture only to answer the compositor's configure, which it
  // may wait for before it shows the window again.
  if (w.unseen && !w.answerDue) {
    TakeUnseen(w, now);
    return;
  }
  if (!Due(w, now)) return;
  if (!w.redraw && !w.newContent) return;
  const int32_t width = w.PixelWidth(), height = w.PixelHeight();
  // With every buffer still with the compositor the frame is not taken, and its drawing
  // thread waits on: a buffer's release brings the next pass.
  Buffer* buffer = FreeBuffer(w, width, height);
  if (buffer == nullptr) return;
  const bool changed = TakeContent(w, w.scene);
  if (!changed && !w.redraw) return;
  w.redraw = false;
  w.answerDue = false;
  w.compositor.Draw(SceneInPixels(w), Canvas{buffer->pixels, width, height, width});
  TellScale(w);
  wl_surface_attach(w.surface, buffer->buffer, 0, 0);
  if (fCompositorVersion >= 4) {
    wl_surface_damage_buffer(w.surface, 0, 0, width, height);
  } else {
    wl_surface_damage(w.surface, 0, 0, w.width, w.height);
  }
  Track(w);
  wl_surface_commit(w.surface);
  buffer->busy = true;
  ++w.pictures;
  Paced(w, w.inFlight.back().committed);
}

// A buffer of `width` x `height` pixels that the compositor has given back. Buffers of
// other sizes go as soon as the compositor is done with them.
Buffer* WaylandDisplay::FreeBuffer(WaylandWindow& w, int32_t width, int32_t height) {
  std::erase_if(w.buffers, [&](const auto& b) {
    return !b->busy && (b->width != width || b->height != height);
  });
  size_t atSize = 0;
  for (const auto& b : w.buffers) {
    if (b->width != width || b->height != height) continue;
    if (!b->busy) return b.get();
    ++atSize;
  }
  if (atSize >= kMaxBuffers) return nullptr;
  std::unique_ptr<Buffer> made = NewBuffer(width, height);
  if (made == nullptr) return nullptr;
  w.buffers.push_back(std::move(made));
  return w.buffers.back().get();
}

// Shared memory of the compositor's and ours: a memfd mapped here and passed to it.
std::unique_ptr<Buffer> WaylandDisplay::NewBuffer(int32_t width, int32_t height) {
  auto b = std::make_unique<Buffer>();
  b->width = width;
  b->height = height;
  b->bytes = 4 * static_cast<size_t>(width) * static_cast<size_t>(height);
  // A pool's size is a 32-bit number.
  if (b->bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return nullptr;
  const int fd = memfd_create("lumvex-picture", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(b->bytes)) != 0) {
    close(fd);
    return nullptr;
  }
  void* memory = mmap(nullptr, b->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  b->pixels = static_cast<uint32_t*>(memory);
  wl_shm_pool* pool = wl_shm_create_pool(fShm, fd, static_cast<int32_t>(b->bytes));
  // The store's pixels are the words 0xXXRRGGBB, which is what XRGB8888 means.
  b->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, 4 * width, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(b->buffer, &kBufferListener, b.get());
  return b;
}

}  // namespace lumvex::kit::wayland
