// An offscreen image in memory the caller may write directly.
#pragma once

#include <memory>
#include <vector>

#include "GraphicsDefs.h"
#include "Looper.h"
#include "Rect.h"

class BView;

class BBitmap {
 public:
  // The creator. `bounds` (0, 0, w - 1, h - 1) gives w x h pixels. Only B_RGB32 is
  // made; rows are exactly 4w bytes, one block of memory whatever `needsContiguous`
  // says. With `acceptsViews` the bitmap has a drawing context that views attach to.
  BBitmap(BRect bounds, color_space space, bool acceptsViews = false, bool needsContiguous = false);
  // Deletes the views attached to the bitmap.
  virtual ~BBitmap();
  BBitmap(const BBitmap&) = delete;
  BBitmap& operator=(const BBitmap&) = delete;

  // Any thread.
  status_t InitCheck() const { return fBits.empty() ? B_BAD_VALUE : B_OK; }
  BRect Bounds() const { return fBounds; }
  color_space ColorSpace() const { return fSpace; }
  // The pixel memory (null when none was made) and its size; any thread may write it,
  // with its own synchronisation.
  void* Bits() const { return fBits.empty() ? nullptr : const_cast<uint8*>(fBits.data()); }
  int32 BitsLength() const { return static_cast<int32>(fBits.size()); }
  int32 BytesPerRow() const { return fBytesPerRow; }

  // The creator, before the bitmap is shared. Attaches the view to the drawing context,
  // which then becomes the view's looper; does nothing without one.
  void AddChild(BView* view);

 private:
  BRect fBounds;
  color_space fSpace;
  int32 fBytesPerRow = 0;
  std::vector<uint8> fBits;
  // The drawing context: a looper that never runs, there for its lock.
  std::unique_ptr<BLooper> fContext;
  std::vector<BView*> fChildren;
};
