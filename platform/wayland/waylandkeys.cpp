// Keys: the compositor's seats and their keyboards. Escape and q ask the window that has
// the keyboard to close, as its close button does, and as they end the terminal display.
//
// Keys are read through the keymap the compositor sends (libxkbcommon), not as the raw
// key codes: q is then the key that types q in the user's layout, as on X11, where it is
// the key whose keysym is q, and a layout that moves q elsewhere moves it here too. The
// key's first level in the layout in effect is what counts, so that Shift and Caps Lock
// change nothing. A compositor that sends no keymap (or one that cannot be read) leaves
// the keys doing nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "waylanddisplay.h"

namespace lumvex::kit::wayland {
namespace {

// wl_seat 5 has release, and its wl_keyboard release (3) and repeat_info (4); later
// versions add only pointer events, and no pointer is taken.
constexpr uint32_t kSeatVersion = 5;

void OnKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto& seat = *static_cast<Seat*>(data);
  seat.display->Keymap(seat, format, fd, size);
}
// The keys already down as the keyboard enters are none that the user pressed for the
// window: a press counts only once the window has the keyboard.
void OnKeyboardEnter(void* data, wl_keyboard*, uint32_t, wl_surface* surface, wl_array*) {
  auto& seat = *static_cast<Seat*>(data);
  seat.display->KeyboardFocus(seat, surface);
}
void OnKeyboardLeave(void* data, wl_keyboard*, uint32_t, wl_surface*) {
  auto& seat = *static_cast<Seat*>(data);
  seat.display->KeyboardFocus(seat, nullptr);
}
void OnKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
  auto& seat = *static_cast<Seat*>(data);
  if (state == WL_KEYBOARD_KEY_STATE_PRESSED) seat.display->KeyPressed(seat, key);
}
void OnModifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched,
                 uint32_t locked, uint32_t group) {
  auto& seat = *static_cast<Seat*>(data);
  if (seat.state != nullptr)
    xkb_state_update_mask(seat.state, depressed, latched, locked, 0, 0, group);
}
// The compositor sends each key once; repeating a held key is the client's choice, and a
// key that closes the window needs no repeat.
void OnRepeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener = {OnKeymap, OnKeyboardEnter, OnKeyboardLeave,
                                                OnKey,    OnModifiers,     OnRepeatInfo};

void OnCapabilities(void* data, wl_seat*, uint32_t capabilities) {
  auto& seat = *static_cast<Seat*>(data);
  const bool has = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (has && seat.keyboard == nullptr) {
    seat.keyboard = wl_seat_get_keyboard(seat.seat);
    wl_keyboard_add_listener(seat.keyboard, &kKeyboardListener, &seat);
  } else if (!has) {
    seat.DropKeyboard();
  }
}
void OnSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {OnCapabilities, OnSeatName};

// libxkbcommon's messages (such as keysyms a compositor's keymap names that this
// libxkbcommon does not know) are no business of the user's: a keymap it cannot read
// leaves the keys doing nothing, and nothing else depends on them.
void Quiet(xkb_context*, xkb_log_level, const char*, va_list) {}

}  // namespace

Seat::~Seat() {
  DropKeyboard();
  if (version >= WL_SEAT_RELEASE_SINCE_VERSION) {
    wl_seat_release(seat);
  } else {
    wl_seat_destroy(seat);
  }
}

void Seat::DropKeyboard() {
  if (keyboard != nullptr) {
    if (version >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(keyboard);
    } else {
      wl_keyboard_destroy(keyboard);
    }
  }
  if (state != nullptr) xkb_state_unref(state);
  if (keymap != nullptr) xkb_keymap_unref(keymap);
  keyboard = nullptr;
  state = nullptr;
  keymap = nullptr;
  focus = nullptr;
}

void WaylandDisplay::AddSeat(wl_registry* registry, uint32_t name, uint32_t version) {
  auto seat = std::make_unique<Seat>();
  seat->display = this;
  seat->name = name;
  seat->version = std::min(version, kSeatVersion);
  seat->seat =
      static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, seat->version));
  wl_seat_add_listener(seat->seat, &kSeatListener, seat.get());
  fSeats.push_back(std::move(seat));
}

// A seat unplugged; false when `name` is none of the seats.
bool WaylandDisplay::RemoveSeat(uint32_t name) {
  const auto it = std::ranges::find_if(fSeats, [&](const auto& s) { return s->name == name; });
  if (it == fSeats.end()) return false;
  fSeats.erase(it);
  return true;
}

void WaylandDisplay::LoseKeyboardFocus(const WaylandWindow& w) {
  for (const auto& seat : fSeats) {
    if (seat->focus == &w) seat->focus = nullptr;
  }
}

// The keymap arrives as a file descriptor of memory holding its text (with a terminating
// zero), which the client must close, whatever it makes of the keymap.
void WaylandDisplay::Keymap(Seat& seat, uint32_t format, int fd, uint32_t size) {
  xkb_keymap* keymap = nullptr;
  if (fKeymaps == nullptr) {
    // The compositor's keymap is whole: nothing is looked up in the file system or the
    // environment.
    fKeymaps = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                              XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (fKeymaps != nullptr) xkb_context_set_log_fn(fKeymaps, Quiet);
  }
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && fKeymaps != nullptr && size > 0) {
    // Private: from wl_seat 7 the compositor may hand a mapping it shares read-only.
    void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (text != MAP_FAILED) {
      const char* chars = static_cast<const char*>(text);
      keymap = xkb_keymap_new_from_buffer(fKeymaps, chars, strnlen(chars, size),
                                          XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
      munmap(text, size);
    }
  }
  close(fd);
  xkb_state* state = keymap != nullptr ? xkb_state_new(keymap) : nullptr;
  if (state == nullptr && keymap != nullptr) {
    xkb_keymap_unref(keymap);
    keymap = nullptr;
  }
  if (seat.state != nullptr) xkb_state_unref(seat.state);
  if (seat.keymap != nullptr) xkb_keymap_unref(seat.keymap);
  seat.keymap = keymap;
  seat.state = state;
}

// The keyboard entered `surface` (null: it left). Only the windows' own surfaces are
// windows here; the ones libdecor draws decorations on are not.
void WaylandDisplay::KeyboardFocus(Seat& seat, wl_surface* surface) {
  seat.focus = nullptr;
  if (surface == nullptr) return;
  std::lock_guard guard(fMutex);
  for (const auto& w : fWindows) {
    if (Way(w.get()).surface == surface) seat.focus = &Way(w.get());
  }
}

// Wayland's key codes are the kernel's (evdev), eight below XKB's.
void WaylandDisplay::KeyPressed(Seat& seat, uint32_t key) {
  if (seat.focus == nullptr || seat.state == nullptr) return;
  const xkb_keycode_t code = key + 8;
  const xkb_layout_index_t layout = xkb_state_key_get_layout(seat.state, code);
  if (layout == XKB_LAYOUT_INVALID) return;
  const xkb_keysym_t* syms = nullptr;
  const int count = xkb_keymap_key_get_syms_by_level(seat.keymap, code, layout, 0, &syms);
  const bool closes = std::any_of(syms, syms + std::max(count, 0), [](xkb_keysym_t s) {
    return s == XKB_KEY_Escape || s == XKB_KEY_q;
  });
  if (closes) CloseRequested(*seat.focus);
}

}  // namespace lumvex::kit::wayland
