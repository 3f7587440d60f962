/*
 * Answers the game's controller calls directly, replacing its SDK functions by symbol name, with
 * arguments read from and results left in the guest's registers and memory. Each pad-state variant
 * ends in one routine that merges keyboard, gamepad, script, short taps and an injected Plus into
 * a single record for controller id 0. What must survive between polls sits under one lock, while
 * the live inputs are atomics written elsewhere. The remaining calls report the style, bind its
 * change event and describe two vibration devices, and a reboot hook drops what belonged to the
 * old boot.
 */
#include "hle/input/hle_hid_npad.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hle/input/input_rumble.h"
#include "hle/input/input_script.h"
#include "hle/input/input_state.h"
#include "core/loader/hle_registry.h"
#include "core/kernel/kernel_objects.h"
#include "core/fatal/rt_diag.h"
#include "core/loader/rt_dispatch.h"
#include "core/frames/rt_display.h"
#include "core/loader/rt_guest_call.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(hlog, "[input] ")

int32_t g_inject_plus = 0;

namespace {

// Polls counted across all ids and threads; the reboot hook leaves it alone, so sampling numbers
// keep rising.
std::atomic<uint64_t> g_sampling{0};
// Guest address 8 bytes before the id passed in the first poll for id 0, or 0 until such a poll
// arrives.
std::atomic<uint64_t> g_controller{0};

// What one poll leaves for the next, shared by every guest thread that
// polls: taken and updated under one lock so that two threads polling at
// once neither lose a tap nor report a change twice.
std::mutex g_poll_lock;
// Tapped buttons still being shown, and the present count at which the latest of them was picked
// up.
uint64_t g_tap_latch = 0, g_tap_frame = 0;
// Present count at which the injected Plus is released.
uint64_t g_plus_until = 0;
// Buttons of the previous poll, kept only so that the log reports changes.
uint64_t g_last_buttons = 0;

bool env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

// Keeps the range symmetric: -32768 becomes -32767, so negating a result stays within 16 bits.
int32_t clamp_axis(int64_t v) { return v < -32766 ? -32767 : v >= 32767 ? 32767 : int32_t(v); }

// Sets left, up, right and down as bits 0 to 3 before the shift; a stick exactly at the threshold
// sets none. With shift 16, up and right together give 6 << 16, or 0x60000.
uint64_t direction_bits(int32_t x, int32_t y, int shift) {
  uint64_t b = 0;
  if (x < -HID_STICK_DIRECTION) b |= 1u;
  if (y > HID_STICK_DIRECTION) b |= 2u;
  if (x > HID_STICK_DIRECTION) b |= 4u;
  if (y < -HID_STICK_DIRECTION) b |= 8u;
  return b << shift;
}

// Sets the watched range once, and not if either bound is already set. The two hex offsets count
// the id's own address as 0xa0, so the defaults a8 and e0 cover id_addr + 8 up to id_addr + 0x40.
void watch_pad(uint64_t id_addr) {
  const char *w = getenv("CORVHOST_WATCH_PAD");
  if (!w || !*w || g_watch_lo || g_watch_hi) return;
  unsigned lo = 0xa8, hi = 0xe0;
  sscanf(w, "%x,%x", &lo, &hi);
  g_watch_lo = id_addr + lo - 0xa0;
  g_watch_hi = id_addr + hi - 0xa0;
  hlog("watching controller object %llx\n", static_cast<unsigned long long>(id_addr - 8));
}

// The id is read through the pointer in x1 and the record written through the one in x0. Menu
// capture hides host input but lets scripted input and the injected Plus through.
void fill_state(guest_context *ctx) {
  hid_pad_record rec = {};
  const uint64_t n = g_sampling.fetch_add(1) + 1;
  rec.sampling = int64_t(n);
  const uint64_t id_addr = ctx->x[1];
  uint32_t id = 0;
  memcpy(&id, guest_ptr(id_addr), 4);
  if (n % 600 == 1)
    RT_LOG_CAPPED(6, hlog, "GetNpadState id %#x lr %llx\n", id, static_cast<unsigned long long>(ctx->x[30]));
  // Other ids get a record that is zero except for its sampling number, and leave the taps for id
  // 0 to collect.
  if (id != 0) {
    memcpy(guest_ptr(ctx->x[0]), &rec, sizeof rec);
    return;
  }
  uint64_t unknown = 0;
  // The exchange succeeds only while the address is still 0, so one thread alone records it and
  // starts the watch.
  if (g_controller.compare_exchange_strong(unknown, id_addr - 8)) watch_pad(id_addr);

  const bool menu = input_menu_captured();
  const uint64_t script = g_script.buttons.load();
  uint64_t buttons;
  {
    std::lock_guard<std::mutex> hold(g_poll_lock);
    const uint64_t held = g_input.key_buttons.load() | g_input.pad_buttons.load();
    // The game has now seen these held.
    g_input.press_unseen.fetch_and(~held);
    // Taking and clearing in one step means a tap arriving during the poll is either seen now or
    // left for the next one. This happens even under menu capture, so taps do not pile up behind
    // the menu.
    const uint64_t taps = g_input.tap_buttons.exchange(0);
    const uint64_t f = renderer_present_count();
    if (taps) {
      g_tap_latch |= taps;
      g_tap_frame = f;
      if (env_set("CORVHOST_INPUT")) hlog("short press %#llx\n", static_cast<unsigned long long>(taps));
    } else if (f > g_tap_frame) {
      g_tap_latch = 0;
    }
    buttons = menu ? script : script | g_tap_latch | held;
    if (__atomic_load_n(&g_inject_plus, __ATOMIC_RELAXED) > 0) {
      // Counted in presents, not polls, so the hold lasts equally long however often the game
      // polls. A new request during a hold restarts it.
      g_plus_until = renderer_present_count() + HID_PLUS_FRAMES;
      __atomic_store_n(&g_inject_plus, 0, __ATOMIC_RELAXED);
    }
    if (renderer_present_count() < g_plus_until) buttons |= uint64_t{1} << HID_PLUS_BIT;

    // Adds in 64 bits so the sum cannot overflow before clamping: key 32767 plus pad 20000 gives
    // 52767, reported as 32767. Opposite deflections cancel.
    auto sum = [menu](const std::atomic<int32_t> &key, const std::atomic<int32_t> &pad,
                      const std::atomic<int32_t> &scripted) {
      return clamp_axis(menu ? scripted.load() : int64_t(key.load()) + pad.load() + scripted.load());
    };
    rec.lx = sum(g_input.key_lx, g_input.pad_lx, g_script.lx);
    rec.ly = sum(g_input.key_ly, g_input.pad_ly, g_script.ly);
    rec.rx = sum(g_input.key_rx, g_input.pad_rx, g_script.rx);
    rec.ry = sum(g_input.key_ry, g_input.pad_ry, g_script.ry);
    // Derived from the merged sticks, so the direction bits agree with the axes in the same
    // record.
    buttons |= direction_bits(rec.lx, rec.ly, 16) | direction_bits(rec.rx, rec.ry, 20);
    if (buttons != g_last_buttons &&
        (env_set("CORVHOST_INPUT") || env_set("CORVHOST_VPAD") || env_set("CORVHOST_HOST_INPUT")))
      hlog("id %#x buttons %#llx (sampling %lld, lr %llx)\n", id, static_cast<unsigned long long>(buttons),
           static_cast<long long>(n), static_cast<unsigned long long>(ctx->x[30]));
    g_last_buttons = buttons;
  }
  rec.buttons = buttons;
  rec.attributes = 1;
  memcpy(guest_ptr(ctx->x[0]), &rec, sizeof rec);
}

}  // namespace

void hid_state_fullkey(guest_context *ctx) { fill_state(ctx); }
void hid_state_dual(guest_context *ctx) { fill_state(ctx); }
void hid_state_left(guest_context *ctx) { fill_state(ctx); }
void hid_state_handheld(guest_context *ctx) { fill_state(ctx); }
void hid_state_right(guest_context *ctx) { fill_state(ctx); }

// The register that brought the id pointer also carries the result: 1 for id 0, otherwise 0.
void hid_style_set(guest_context *ctx) {
  uint32_t id = 0;
  memcpy(&id, guest_ptr(ctx->x[0]), 4);
  RT_LOG_CAPPED(4, hlog, "GetNpadStyleSet id %#x\n", id);
  ctx->x[0] = id == 0 ? 1 : 0;
}

void hid_bind_style_event(guest_context *ctx) {
  // Saved first, because the same registers are loaded with the arguments of the guest call below.
  const uint64_t event = ctx->x[1], clear_mode = ctx->x[2];
  uint32_t writable = 0, readable = 0;
  kevent *ev = kernel_create_event_pair(&writable, &readable);
  // The event is signalled under the kernel lock, which is released before guest code runs.
  pthread_mutex_lock(&g_klock);
  kernel_signal(ev);
  pthread_mutex_unlock(&g_klock);
  // The game's own SDK attaches the handle to its event object; signalled
  // at once, it sees one style-set change now and none later.
  const uint64_t attach =
      guest_sym("_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE");
  ctx->x[0] = event;
  ctx->x[1] = readable;
  ctx->x[2] = 0;
  ctx->x[3] = clear_mode;
  guest_call_fast(ctx, attach);
  hlog("style set update event bound\n");
}

void hid_init_vibration(guest_context *) {}

// Writes at most two handles and returns how many. A count of zero or less comes straight back,
// with neither the id read nor the output written.
void hid_vibration_handles(guest_context *ctx) {
  const uint64_t out = ctx->x[0];
  const int32_t count = int32_t(ctx->x[1]);
  if (count <= 0) {
    ctx->x[0] = uint64_t(int64_t(count));
    return;
  }
  uint32_t pad = 0;
  memcpy(&pad, guest_ptr(ctx->x[2]), 4);
  const int32_t n = count < 2 ? count : 2;
  for (int32_t i = 0; i < n; i++) {
    // The low byte of the pad id goes to bits 8 to 15 and the device index to bit 16 and up: pad 0
    // gives 0x3 and 0x10003.
    const uint32_t h = 3u | (pad & 0xFFu) << 8 | uint32_t(i) << 16;
    memcpy(guest_ptr(out + 4 * uint64_t(i)), &h, 4);
  }
  ctx->x[0] = uint64_t(n);
}

void hid_vibration_info(guest_context *ctx) {
  uint32_t handle = 0;
  memcpy(&handle, guest_ptr(ctx->x[1]), 4);
  const int d = input_vibration_device(handle);
  // The second word is the device index plus one, keeping 0 for a handle that matches no device.
  const uint32_t info[2] = {1, d >= 0 ? uint32_t(d) + 1 : 0};
  memcpy(guest_ptr(ctx->x[0]), info, sizeof info);
}

HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj", hid_state_fullkey);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj", hid_state_dual);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyLeftStateERKj", hid_state_left);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj", hid_state_handheld);
HLE_IMPL("_ZN2nn3hid12GetNpadStateEPNS0_17NpadJoyRightStateERKj", hid_state_right);
HLE_IMPL("_ZN2nn3hid15GetNpadStyleSetERKj", hid_style_set);
HLE_IMPL("_ZN2nn3hid27BindNpadStyleSetUpdateEventERKjPNS_2os15SystemEventTypeENS3_14EventClearModeE",
         hid_bind_style_event);
HLE_IMPL("_ZN2nn3hid25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE", hid_init_vibration);
HLE_IMPL("_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
         "12NpadStyleTagEEE",
         hid_vibration_handles);
HLE_IMPL("_ZN2nn3hid22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE",
         hid_vibration_info);

// Reads the live state without the poll lock and consumes nothing, so it can be called between
// polls without costing the game a tap. Latched taps, the injected Plus and stick directions are
// not included.
uint64_t input_buttons_now(void) {
  const uint64_t host = input_menu_captured() ? 0 : g_input.key_buttons.load() | g_input.pad_buttons.load();
  return host | g_script.buttons.load();
}

uint64_t hid_controller_object(void) { return g_controller.load(); }

void input_reboot_reset(void) {
  // Back to 0 so that the next boot's first poll for id 0 can record its own object.
  g_controller.store(0);
  __atomic_store_n(&g_inject_plus, 0, __ATOMIC_RELAXED);
  // A Plus still being held for the movie player goes with it, and so does a
  // tap latched for the old boot's next poll: the game that boots again
  // asked for none and pressed nothing yet.
  std::lock_guard<std::mutex> hold(g_poll_lock);
  g_plus_until = 0;
  g_tap_latch = g_tap_frame = 0;
}
RT_RESET_HOOK(input_reboot_reset, RESET_INPUT_REBOOT);
