// The Wayland backend's declarations, shared by its files: the connection and the display
// thread (waylandconnection.cpp), the windows (waylandwindow.cpp), their buffers and
// pictures (waylandbuffers.cpp), what became of the pictures (waylandpresentation.cpp),
// libdecor's decorations (waylanddecorations.cpp), and the keyboards (waylandkeys.cpp).
//
// The display on a Wayland compositor, as a client of its own. One thread, the display
// thread, makes every Wayland call; the kit's threads leave requests in each window's
// slots under one mutex and wake it through an eventfd, written only when nothing was
// pending. The display thread polls that eventfd beside the compositor's socket, so a
// wake-up costs the compositor nothing.
//
// Display thread states: Running --~WaylandDisplay--> Stopping --> Ended
//
// One pass of the display thread: wait for the compositor or a wake-up; handle the events
// that came; take the requests; map, retitle, size and close windows as asked; for each
// window whose content changed, draw it with the kit's Compositor into a shared-memory
// buffer and commit it. Frame callbacks pace the commits: a window gets a new picture only
// once the compositor has shown the one before (its frame callback), so at most one per
// refresh of the output, and the compositor decides the pace: a window it does not show
// costs nothing.
//
// That is the default present mode, mailbox; fifo takes every frame, one at each frame
// callback, and immediate commits each frame as soon as a buffer is free for it, without
// waiting for a frame callback, so that the compositor may discard pictures that a newer
// one replaced before its repaint. What became of each picture, and when it was shown,
// comes from wp_presentation feedback where the compositor offers it (presented, at the
// time the compositor gives, or discarded), else from the picture's frame callback.
// Feedback only times the pictures: it never holds a commit. A compositor that has said
// of no picture that it presented it while its frame callbacks came for about a second
// (nested and headless ones may never say so) is timed by frame callbacks from then on.
//
// Window decorations: the compositor's own where it offers them (xdg-decoration); else
// libdecor's, where a libdecor plugin is installed to draw them. Without either the window
// has no title bar, and the display says so in one line when it opens.
//
// Keys: Escape and q ask the focused window to close, as its close button does. The
// compositor's seats are bound where it has them (a headless one may have none), and
// their keyboards taken while they have one.
//
// Scale: a window is drawn at the highest scale of the outputs its surface is on, in
// buffers of its logical size times that scale (wl_surface.set_buffer_scale), or, where
// the compositor offers fractional scales and viewports, at its preferred fractional
// scale through a viewport whose destination is the logical size. Sizes that the kit and
// the compositor speak of stay logical; only the buffers have the output's pixels.
#pragma once

#include <libdecor.h>
#include <sys/mman.h>
#include <time.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fractional-scale-v1-client.h"
#include "kit/backends.h"
#include "kit/requests.h"
#include "presentation-time-client.h"
#include "viewporter-client.h"
#include "xdg-decoration-unstable-v1-client.h"
#include "xdg-shell-client.h"

namespace lumvex::kit::wayland {

// Buffers a window may hold at one size: one the compositor shows, one being drawn, and
// one for a compositor that keeps the shown one until the next is on screen. In immediate
// mode a frame that finds all of them with the compositor waits for one to come back.
constexpr size_t kMaxBuffers = 3;
// Pictures a window keeps a record of whose fate the compositor has not yet told. A
// compositor that does not repaint a window (hidden, on no output) may hold their
// feedback and callbacks for as long as it stays so, and one may never answer feedback:
// beyond this many the oldest record is given up, its fate taken from its frame callback
// if that came (else it was replaced unshown). No commit ever waits for an answer.
constexpr size_t kMaxInFlight = 16;
// How long frame callbacks may come without any feedback before the display stops asking
// for feedback and times pictures by frame callbacks instead.
constexpr auto kFeedbackPatience = std::chrono::seconds(1);
// How long a picture's frame callback may stay due before the window counts as unseen, as
// one off every output does: a compositor sends none to a surface it does not show
// (minimised, covered, on another workspace), and a stopped one sends none at all. A
// refresh takes 4 to 40 ms; a loaded machine may hold a callback a few refreshes more.
constexpr auto kCallbackPatience = std::chrono::milliseconds(250);
// The refresh where neither the outputs nor the frame callbacks have told one.
constexpr int kDefaultRefresh = 60;
// Frame callback intervals the window's refresh is the median of.
constexpr size_t kRefreshSamples = 15;

// One picture's shared memory, handed to the compositor as a wl_buffer.
struct Buffer {
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    if (pixels != nullptr) munmap(pixels, bytes);
  }

  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  size_t bytes = 0;
  int32_t width = 0, height = 0;
  // The compositor may read it until it releases it.
  bool busy = false;
};

class WaylandDisplay;
class WaylandWindow;

// A committed picture until the compositor has said what became of it: its presentation
// feedback (where the compositor offers wp_presentation), and its frame callback (the
// fall-back's clock, and in the modes that wait for a refresh their pace).
struct InFlight {
  InFlight(WaylandWindow* w, const FrameStamp& s) : window(w), stamp(s) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (callback != nullptr) wl_callback_destroy(callback);
    if (feedback != nullptr) wp_presentation_feedback_destroy(feedback);
  }

  WaylandWindow* window;
  FrameStamp stamp;
  // Its commit, and when the frame callback before it came where it was committed at once
  // after that one (so that the two callbacks are a refresh apart).
  std::chrono::steady_clock::time_point committed;
  std::optional<std::chrono::steady_clock::time_point> promptAfter;
  // The window's size (WaylandWindow::sizes) it was drawn at.
  uint64_t size = 0;
  // Ended hidden, its frame callback overdue: what comes of it later changes nothing.
  bool endedHidden = false;
  wl_callback* callback = nullptr;
  struct wp_presentation_feedback* feedback = nullptr;
  // Its frame callback came, with this time, received then.
  bool called = false;
  uint32_t time = 0;
  std::chrono::steady_clock::time_point received;
};

// A frame callback of the fall-back not counted yet: callbacks of pictures committed
// between two repaints come together with the repaint's time, and only the newest of them
// was shown.
struct FrameDone {
  FrameStamp stamp;
  uint64_t size = 0;
  uint32_t time = 0;
  std::chrono::steady_clock::time_point received;
};

// The narrowest content area under a title bar of libdecor's cairo plugin that shows a
// title of "9999 fps" whole: the plugin sets the title in bold 14-point sans (90 pixels
// wide in DejaVu Sans Bold at 96 dpi, measured), at least 32 pixels from the bar's left
// end, and fades it out over the 160 pixels at the right end that hold its three 32-pixel
// buttons; and a few pixels to spare for another sans.
constexpr int32_t kTitleBarWidth = 290;

// An output the compositor announced, and the scale it draws at. Its scale events take
// effect with its done event.
struct Output {
  WaylandDisplay* display = nullptr;
  wl_output* output = nullptr;
  // Its name in the registry, by which windows remember the outputs they are on.
  uint32_t name = 0;
  uint32_t version = 0;
  int32_t scale = 1, pendingScale = 1;
  // Its current mode's refresh in mHz, 0 where it gives none.
  int32_t refresh = 0;
};

// A seat the compositor announced, with its keyboard while it has one, and the keymap the
// compositor gave for that keyboard. Made by the thread that opens the display (as the
// compositor's globals come), then the display thread's.
struct Seat {
  Seat() = default;
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat();
  // The keyboard goes, with its keymap and focus (the seat lost it, or the seat goes).
  void DropKeyboard();

  WaylandDisplay* display = nullptr;
  wl_seat* seat = nullptr;
  // Its name in the registry.
  uint32_t name = 0;
  uint32_t version = 0;
  wl_keyboard* keyboard = nullptr;
  // The compositor's keymap, and the modifiers and layout it last said are in effect;
  // null until a keymap this backend can read has come.
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  // The window the keyboard is on, or null: one of the display's, or another surface.
  WaylandWindow* focus = nullptr;
};

// A window on the compositor beside its requests. The display thread's own.
class WaylandWindow final : public DisplayWindow {
 public:
  using DisplayWindow::DisplayWindow;

  WaylandDisplay* display = nullptr;
  wl_surface* surface = nullptr;
  // The plain way: xdg-shell's roles, with the compositor's decorations if it has them.
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  zxdg_toplevel_decoration_v1* decoration = nullptr;
  // The compositor answered that the client draws the decorations (or came to it later).
  bool clientSide = false;
  // libdecor's way: it holds the roles and draws the decorations.
  libdecor_frame* frame = nullptr;
  // Where the compositor offers fractional scales: the preferred scale, and the viewport
  // that shows the buffer at the logical size.
  wp_fractional_scale_v1* fractionalScale = nullptr;
  wp_viewport* viewport = nullptr;

  // The outputs the surface is on (registry names), the scale of the next picture, and
  // what the surface was last told (buffer scale, viewport destination).
  std::vector<uint32_t> outputs;
  int32_t scale = 1;
  uint32_t preferredScale = 0;  // 120ths; 0 until the compositor names one
  int32_t bufferScale = 1;
  int32_t destinationWidth = 0, destinationHeight = 0;

  bool configured = false;
  // The content area now, and the size the window takes where the compositor leaves the
  // choice to it (the first size, or the newest one asked for).
  int32_t width = 0, height = 0;
  int32_t wantedWidth = 0, wantedHeight = 0;
  // The compositor's newest size (0: ours to choose) and whether it holds the window at
  // that size (full screen, maximised), until the configure that ends the sequence.
  int32_t offeredWidth = 0, offeredHeight = 0;
  bool offeredFixed = false, fixed = false;
  bool fullScreenAtStart = false;

  bool redraw = true;
  // In the modes that wait for a refresh: the last picture's frame callback is still due.
  bool framePending = false;
  // Sizes the window has taken: a picture drawn at an older one that a newer one replaced
  // before its repaint was made stale by the resize.
  uint64_t sizes = 0;
  // The compositor asked for a size that no commit has answered yet: it may hold the
  // window's frame callbacks until one does (sway does), so the answer waits for the
  // refresh only.
  bool answerDue = false;

  // Sight and pace. Nothing of the window can be seen while it is on no output after it
  // left the last one, or from a frame callback overdue (kCallbackPatience) until the next
  // callback comes. Then it gets no pictures, and in the modes that take frames while
  // hidden each frame is taken at the refresh's pace and ends hidden.
  bool offOutputs = false;
  bool unanswered = false;
  bool unseen = false;
  // The earliest time of the next picture (of the next take, unseen), at the mode's pace:
  // a frame callback alone does not make a refresh (sway answers a resize's commit at once).
  std::chrono::steady_clock::time_point nextPicture{};
  // When the newest frame callback came, and the intervals between callbacks a refresh
  // apart, newest at refreshNext - 1.
  std::optional<std::chrono::steady_clock::time_point> lastCallback;
  std::array<std::chrono::steady_clock::duration, kRefreshSamples> refreshes{};
  size_t refreshCount = 0, refreshNext = 0;

  bool Unseen() const { return offOutputs || unanswered; }
  // Committed pictures the compositor has not yet said anything of, oldest first.
  std::list<InFlight> inFlight;
  std::optional<FrameDone> frameDone;
  std::vector<std::unique_ptr<Buffer>> buffers;
  Scene scene;
  // The scene with its rectangles in the buffer's pixels, for a scale other than 1.
  Scene scaled;
  // The compositor reads the fourth byte (XRGB8888's X) as alpha in places (screenshots).
  Compositor compositor{Compositor::FourthByte::kOpaque};
  std::string shownTitle;

  bool Opened() const { return surface != nullptr; }
  // The buffer's size in pixels for the logical size and the scale.
  int32_t PixelWidth() const { return Pixels(width); }
  int32_t PixelHeight() const { return Pixels(height); }

 private:
  int32_t Pixels(int32_t logical) const;
};
inline WaylandWindow& Way(DisplayWindow* w) { return static_cast<WaylandWindow&>(*w); }

// As with a lost X server: nothing is left to show the window on, and the compositor
// frees what the client held. An orderly end is not possible: every window's end goes
// through this thread, and its connection can only fail again.
[[noreturn]] void ConnectionLost(wl_display* display, const char* name);

// Whether libdecor will find a plugin to draw decorations with, where it looks for them.
// Without one it says so in lines of its own on every start; asked first, it is not
// started at all.
bool DecorationPluginInstalled();

// libdecor's callbacks for the display.
libdecor_interface* DecorInterface();

// Hears which clock the compositor's presentation times are on.
const wp_presentation_listener* PresentationListener();

// Hears the compositor's answer to a window's request for its decorations.
const zxdg_toplevel_decoration_v1_listener* DecorationListener();

class WaylandDisplay final : public RequestDisplay {
 public:
  WaylandDisplay() = default;
  ~WaylandDisplay() override;

  // Connects and starts the display thread.
  bool Start(std::string* error, bool* unreachable);

  std::string Name() const override { return "wayland"; }

  // Event handlers, on the display thread.
  void Global(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  void Configured(WaylandWindow& w);
  void CloseRequested(WaylandWindow& w);
  void DecoratedConfigure(WaylandWindow& w, libdecor_configuration* configuration);
  void GlobalRemoved(uint32_t name);
  void OutputDone(Output& output);
  void Entered(WaylandWindow& w, wl_output* output);
  void Left(WaylandWindow& w, wl_output* output);
  void Keymap(Seat& seat, uint32_t format, int fd, uint32_t size);
  void KeyboardFocus(Seat& seat, wl_surface* surface);
  void KeyPressed(Seat& seat, uint32_t key);
  void PresentationClock(uint32_t clock) { fPresentationClock = static_cast<clockid_t>(clock); }
  void Presented(InFlight& picture, const timespec& when);
  void Discarded(InFlight& picture);
  void FrameCallback(InFlight& picture, uint32_t time);

 private:
  std::unique_ptr<DisplayWindow> NewWindow(const WindowSetup& setup,
                                           std::shared_ptr<BackingStore> store,
                                           DisplayListener* listener) override;
  void Poke() override;
  // The thread that opens the display, before the display thread starts.
  bool Connect(std::string* error, bool* unreachable);
  bool ConnectToSocket(const char* value, std::string* error);
  bool Prepare(std::string* error);
  // That thread, then the display thread.
  bool StartDecor(const char* why);
  // Display thread.
  void Main();
  void Wait();
  void Dispatch();
  bool TakeRequests();
  void Apply(WaylandWindow& w);
  void ApplyTitle(WaylandWindow& w);
  void ApplySize(WaylandWindow& w);
  void ApplyFullScreen(WaylandWindow& w);
  void Open(WaylandWindow& w);
  void OpenPlain(WaylandWindow& w);
  void OpenDecorated(WaylandWindow& w);
  void FollowDecorationMode(WaylandWindow& w);
  void FollowScale(WaylandWindow& w);
  void UpdateScale(WaylandWindow& w);
  void TellScale(WaylandWindow& w);
  const Scene& SceneInPixels(WaylandWindow& w);
  void AddOutput(wl_registry* registry, uint32_t name, uint32_t version);
  void AddSeat(wl_registry* registry, uint32_t name, uint32_t version);
  bool RemoveSeat(uint32_t name);
  // A window that closes is no keyboard's focus any more.
  void LoseKeyboardFocus(const WaylandWindow& w);
  void Close(WaylandWindow& w);
  void SetSize(WaylandWindow& w, int32_t width, int32_t height);
  // The narrowest width the window takes: room for the title where libdecor draws it.
  int32_t MinWidth() const;
  void Present(WaylandWindow& w);
  // waylandpacing.cpp: sight, pace and the display thread's next deadline.
  void FollowSight(WaylandWindow& w, std::chrono::steady_clock::time_point now);
  void EndUnanswered(WaylandWindow& w);
  void TakeUnseen(WaylandWindow& w, std::chrono::steady_clock::time_point now);
  bool Due(const WaylandWindow& w, std::chrono::steady_clock::time_point now) const;
  void Paced(WaylandWindow& w, std::chrono::steady_clock::time_point committed);
  void NoteRefresh(WaylandWindow& w, const InFlight& picture);
  std::chrono::steady_clock::duration Refresh(const WaylandWindow& w) const;
  void NoteDeadline(const WaylandWindow& w);
  std::optional<timespec> PollTimeout() const;
  FrameFate Unshown(const WaylandWindow& w, uint64_t size) const;
  Buffer* FreeBuffer(WaylandWindow& w, int32_t width, int32_t height);
  void Track(WaylandWindow& w);
  InFlight& OldestToGiveUp(WaylandWindow& w);
  void GiveUp(WaylandWindow& w, InFlight& picture);
  void Settle(InFlight& picture);
  void TellOlder(WaylandWindow& w, const InFlight& picture);
  void ByCallback(WaylandWindow& w, const InFlight& picture);
  void CountFrameDone(WaylandWindow& w);
  void AbandonFeedback();
  PictureClock Timing() const {
    return fPresentation != nullptr && !fFeedbackAbandoned ? PictureClock::PresentationFeedback
                                                           : PictureClock::FrameCallbacks;
  }
  std::unique_ptr<Buffer> NewBuffer(int32_t width, int32_t height);
  [[noreturn]] void Lost() { ConnectionLost(fDisplay, fName.c_str()); }

  bool fStopping = false;
  int fWake = -1;
  std::thread fThread;

  // Set before the display thread starts, then its own.
  std::string fName;
  wl_display* fDisplay = nullptr;
  wl_registry* fRegistry = nullptr;
  wl_compositor* fCompositor = nullptr;
  uint32_t fCompositorVersion = 0;
  wl_shm* fShm = nullptr;
  xdg_wm_base* fWmBase = nullptr;
  zxdg_decoration_manager_v1* fDecorationManager = nullptr;
  wp_viewporter* fViewporter = nullptr;
  wp_fractional_scale_manager_v1* fFractionalScales = nullptr;
  wp_presentation* fPresentation = nullptr;
  // The clock of the compositor's presentation times, as it names it.
  clockid_t fPresentationClock = CLOCK_MONOTONIC;
  // The compositor answered no feedback for long enough: pictures are timed by their
  // frame callbacks.
  bool fFeedbackAbandoned = false;
  // When the first frame callback came of a picture still awaiting feedback since the
  // compositor last said that it presented a picture.
  std::optional<std::chrono::steady_clock::time_point> fUnansweredSince;
  std::vector<std::unique_ptr<Output>> fOutputs;
  std::vector<std::unique_ptr<Seat>> fSeats;
  // What keymaps are read with, made for the first keyboard.
  xkb_context* fKeymaps = nullptr;
  libdecor* fDecor = nullptr;
  bool fToldNoTitleBar = false;
  bool fFlushPending = false;
  std::vector<DisplayWindow*> fPass;
  // The earliest time a window wants the display thread back without an event.
  std::optional<std::chrono::steady_clock::time_point> fDeadline;
};

}  // namespace lumvex::kit::wayland
