// The Controls page (see menu_controls.h).
#include "ui/menu/menu_controls.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hle/input/bind_capture.h"
#include "hle/input/bind_tables.h"
#include "hle/input/input_state.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"
#include "ui/i18n/i18n.h"
#include "ui/menu/opt_rows.h"

// Draws the Controls page in immediate mode: controls_page runs at each draw and picks main_page
// or sub_page from g_sub. The choices that must outlive a draw (device, category, pending focus
// target, message) sit in the statics below. A row in sub_page starts or cancels a capture in the
// input layer, and a later draw picks up its result through report_outcome, which saves the
// settings and sets the message line. The same code also runs in collect mode, where rows are only
// listed, so steps that open panes, move focus or consume results are tied to `live` or to
// opt_collecting().
RT_LOG_DEFINE(clog, "[menu] ");

namespace {

// The order is shared: kCategories and the prefixes in test_hook are indexed by these values, and
// category_of_slot searches the categories below CAT_MENU, so CAT_MENU has to stay last before
// CATS.
enum { CAT_BUTTONS = 0, CAT_TRIGGERS = 1, CAT_STICKS = 2, CAT_DPAD = 3, CAT_MENU = 4, CATS = 5 };
// Where the navigation cursor should go at the next draw that has the row. One target is pending
// at a time; focus_before matches it and focus_after clears it.
enum { FOCUS_NONE = 0, FOCUS_LINK = 1, FOCUS_DEVICE = 2, FOCUS_CATEGORY = 3, FOCUS_FIRST_BINDING = 4 };

bool g_sub = false;
int g_focus = FOCUS_NONE;
int g_focus_draws = 0;  // the test hook keeps its target for this many draws
// Whether a binding row in the right pane had the focus at the last live draw. Back and Left then
// return to the category list instead of leaving the sub-page.
bool g_in_right = false;
int g_cat = CAT_BUTTONS;
bool g_dev_pad = true;
// Used only while g_dev_pad is true. 0 is SDL's invalid joystick id and stands for no controller.
SDL_JoystickID g_dev_id = 0;
// Both frame numbers start at a value ImGui's frame count can't have, so the first live draw
// counts as a fresh opening and no Back press appears taken.
int g_last_frame = -10;
int g_back_frame = -10;
char msg[160] = "";
// The serial of the last capture result handled. It is wider than the 32-bit serial so that -1 can
// mean "none read yet" without clashing with a real one.
int64_t seen = -1;

const char *const kCategories[CATS] = {"Buttons", "Triggers", "Sticks", "D-pad", "Open menu"};

// One binding row; `group` starts a heading above it ("Left stick").
struct binding_row {
  const char *label;
  // Index into g_bind_key and g_bind_pad, or BIND_SLOT_MENU1 and up for a menu shortcut. The
  // numbers in the tables below are therefore tied to the input layer's slot order; the order of
  // the rows is only how they are shown.
  int slot;
  const char *group;
};
const binding_row kButtons[] = {{"A", 0, nullptr},     {"B", 1, nullptr},      {"X", 2, nullptr},
                                {"Y", 3, nullptr},     {"Plus", 10, nullptr},  {"Minus", 11, nullptr}};
const binding_row kTriggers[] = {{"L", 6, nullptr}, {"R", 7, nullptr}, {"ZL", 8, nullptr}, {"ZR", 9, nullptr}};
const binding_row kSticksPad[] = {{"Press", 4, "Left stick"}, {"Press", 5, "Right stick"}};
// The keyboard needs a key for each stick direction (slots 16 to 23), while a controller's list
// has just the two stick presses.
const binding_row kSticksKey[] = {{"Press", 4, "Left stick"},  {"Up", 16, nullptr},   {"Down", 17, nullptr},
                                  {"Left", 18, nullptr},       {"Right", 19, nullptr}, {"Press", 5, "Right stick"},
                                  {"Up", 20, nullptr},         {"Down", 21, nullptr},  {"Left", 22, nullptr},
                                  {"Right", 23, nullptr}};
const binding_row kDpad[] = {{"Up", 13, nullptr}, {"Down", 15, nullptr}, {"Left", 12, nullptr}, {"Right", 14, nullptr}};
const binding_row kMenu[] = {{"Shortcut 1", BIND_SLOT_MENU1, nullptr}, {"Shortcut 2", BIND_SLOT_MENU2, nullptr}};

struct row_list {
  const binding_row *rows;
  int count;
};
// Takes the array by reference so the row count comes from its type; a table can grow without a
// count to update.
template <size_t N>
row_list list_of(const binding_row (&rows)[N]) {
  return row_list{rows, int(N)};
}

row_list category_rows(int cat, bool pad) {
  switch (cat) {
    case CAT_BUTTONS: return list_of(kButtons);
    case CAT_TRIGGERS: return list_of(kTriggers);
    case CAT_STICKS: return pad ? list_of(kSticksPad) : list_of(kSticksKey);
    case CAT_DPAD: return list_of(kDpad);
    default: return list_of(kMenu);
  }
}

// Searches the keyboard lists because they are the fuller ones: slot 18 (left stick, Left) is in
// kSticksKey but not in kSticksPad. A slot found in no list falls back to Buttons.
int category_of_slot(int slot) {
  if (slot >= BIND_SLOT_MENU1) return CAT_MENU;
  for (int c = 0; c < CAT_MENU; c++) {
    const row_list l = category_rows(c, false);
    for (int i = 0; i < l.count; i++)
      if (l.rows[i].slot == slot) return c;
  }
  return CAT_BUTTONS;
}

struct device {
  SDL_JoystickID id;
  std::string name;
  int family;
  bool pad;
};

// The list holds at least one controller entry, and the keyboard is the last entry; current_device
// relies on both. At most eight controllers are listed. The list is built anew at each draw of the
// sub-page, so plugging and unplugging show up without an event.
std::vector<device> device_list(void) {
  std::vector<device> out;
  int n = 0;
  SDL_JoystickID *ids = SDL_GetGamepads(&n);
  const bool forced = getenv("CORVHOST_PAD_TYPE") != nullptr;
  for (int i = 0; ids && i < n && out.size() < 8; i++) {
    const char *sdl_name = SDL_GetGamepadNameForID(ids[i]);
    std::string name = sdl_name && *sdl_name ? sdl_name : "Controller";
    // A name of 31 bytes or more becomes its first 27 plus "...", 30 in all.
    if (name.size() >= 31) name = name.substr(0, 27) + "...";
    const int family = forced ? bind_label_family() : input_family_of_type(SDL_GetGamepadTypeForID(ids[i]));
    out.push_back(device{ids[i], name, family, true});
  }
  SDL_free(ids);
  // A placeholder with id 0 keeps the controller bindings reachable with nothing plugged in.
  if (out.empty()) out.push_back(device{0, "Controller", bind_label_family(), true});
  out.push_back(device{0, "Keyboard", PAD_FAMILY_NINTENDO, false});
  return out;
}

// The active controller, or the first connected one (0: none).
SDL_JoystickID default_pad(void) {
  if (const SDL_JoystickID id = input_active_pad()) return id;
  int n = 0;
  SDL_JoystickID *ids = SDL_GetGamepads(&n);
  const SDL_JoystickID first = ids && n > 0 ? ids[0] : 0;
  // SDL hands the id array to the caller, so it is freed once the first id has been copied out.
  // SDL_free accepts null.
  SDL_free(ids);
  return first;
}

// The index of the chosen device in `list`. If the chosen controller has gone, the first entry
// stands in, and g_dev_id is left as it was. The loop stops before the last entry, which is the
// keyboard.
int current_device(const std::vector<device> &list) {
  if (!g_dev_pad) return int(list.size()) - 1;
  for (size_t i = 0; i + 1 < list.size(); i++)
    if (list[i].id == g_dev_id) return int(i);
  return 0;
}

// Takes text that is already translated. It is copied, so the caller's buffer may be a local one.
void set_message(const char *text) {
  snprintf(msg, sizeof msg, "%s", text);
  if (*text) clog("controls: %s\n", text);
}

// Starts on the device the player is using, with the focus on the Device row. g_cat is kept, so
// the category chosen earlier in the session comes back.
void open_sub(bool keyboard) {
  g_sub = true;
  g_dev_pad = !keyboard;
  if (!keyboard) g_dev_id = default_pad();
  g_focus = FOCUS_DEVICE;
  g_in_right = false;
}

// Puts the focus on the link that opened the sub-page, so keyboard and pad users return to where
// they were. It doesn't cancel a capture; the Back row does that first, because controls_page
// reopens the sub-page while one is running.
void close_sub(void) {
  g_sub = false;
  g_focus = FOCUS_LINK;
  g_in_right = false;
  msg[0] = 0;
}

// Called before a row that may be the focus target: asks the row toolkit to
// focus the next row, with the navigation cursor shown.
bool focus_before(int target) {
  // In collect mode the target must stay pending, or a listing pass would use it up before the
  // real draw.
  if (g_focus != target || opt_collecting()) return false;
  // The count of rows so far is the index of the row about to be added.
  opt_focus_row(opt_row_count());
  return true;
}
// After that row: scrolled to 30 % of the view; the target is used up
// unless the test hook holds it.
void focus_after(void) {
  ImGui::SetScrollHereY(0.3f);
  if (g_focus_draws > 0) return;
  g_focus = FOCUS_NONE;
}

// The test hook: CORVHOST_CONTROLS_SUB opens the sub-page at a category,
// on a controller or (":key") the keyboard, with the focus on the first
// binding row ("right") or on the category.
void test_hook(void) {
  static bool done = false;
  if (done) return;
  done = true;
  const char *v = getenv("CORVHOST_CONTROLS_SUB");
  if (!v || !*v) return;
  open_sub(strstr(v, ":key") != nullptr);
  const char *prefixes[CATS] = {"buttons", "triggers", "sticks", "dpad", "menu"};
  for (int c = 0; c < CATS; c++)
    if (strncmp(v, prefixes[c], strlen(prefixes[c])) == 0) g_cat = c;
  g_focus = strstr(v, "right") ? FOCUS_FIRST_BINDING : FOCUS_CATEGORY;
  // controls_page lowers this right after the hook runs, so the first draw sees 9. focus_after
  // keeps the target until the tenth draw sees 0.
  g_focus_draws = 10;
}

const char *pad_label(int input, int family) { return L(bind_pad_label(input, family)); }

// The label of a slot's input on a device, as the rows show it.
std::string slot_value(int dev, int slot, int family) {
  if (slot >= BIND_SLOT_MENU1) {
    char text[96];
    menu_label(slot - BIND_SLOT_MENU1, family, text, sizeof text);
    return text;
  }
  if (dev == BIND_DEV_KEY) return bind_key_label(g_bind_key[slot].load());
  return pad_label(bind_pad_host(slot), family);
}

// Handles each new capture result once, recognised by its serial. The first call only records the
// serial, so a result from before the page was opened isn't announced. Changes to the bindings are
// saved here; the two refusals only set a message.
void report_outcome(int family) {
  int dev = 0, slot = 0, other = 0;
  uint32_t serial = 0;
  const int kind = bind_last_result(&dev, &slot, &other, &serial);
  if (seen < 0) {
    seen = serial;
    return;
  }
  if (int64_t(serial) == seen) return;
  seen = serial;
  // A new result makes the old message stale, including for kinds that set none of their own.
  msg[0] = 0;
  char text[sizeof msg];
  switch (kind) {
    case BIND_RESULT_ASSIGNED:
    case BIND_RESULT_RESET:
    case BIND_RESULT_SHORTCUT_CLEARED: settings_save(); break;
    case BIND_RESULT_SWAPPED:
      if (slot >= BIND_SLOT_MENU1) {
        // The swap moved the other shortcut, so that is the one to name: for slot BIND_SLOT_MENU1,
        // `theirs` is 1 and the text says "Shortcut 2".
        const int theirs = slot == BIND_SLOT_MENU1 ? 1 : 0;
        char label[96];
        menu_label(theirs, family, label, sizeof label);
        snprintf(text, sizeof text, L("Swapped. Shortcut %d is %s now."), theirs + 1, label);
      } else {
        snprintf(text, sizeof text, L("Swapped. %s is on %s now."), L(bind_input_name(other)),
                 slot_value(dev, other, family).c_str());
      }
      set_message(text);
      settings_save();
      break;
    case BIND_RESULT_REFUSED_GAME_BUTTON: set_message(L("The game uses that button. Hold it with a second button.")); break;
    case BIND_RESULT_REFUSED_LAST_SHORTCUT:
      set_message(L("Keep at least one shortcut, so a controller can open this menu."));
      break;
    default: break;  // cancelled and timed out say nothing
  }
}

bool pressed_any(std::initializer_list<ImGuiKey> keys, bool repeat) {
  for (ImGuiKey k : keys)
    if (ImGui::IsKeyPressed(k, repeat)) return true;
  return false;
}

void main_page(float rs) {
  // In collect mode the page only lists its rows: no panes, no text.
  const bool live = !opt_collecting();
  if (live) opt_begin("##controls", rs);
  opt_section("Inputs");
  const bool target = focus_before(FOCUS_LINK);
  if (opt_link("Configure inputs",
               "Set the buttons and keys for the game, and the buttons that open this menu. F1 and Esc always open it.",
               nullptr)) {
    // Picks the device the sub-page opens on: one of these keys pressed in this frame means the
    // keyboard, while a click or a pad button means the controller.
    const bool by_key = pressed_any({ImGuiKey_Enter, ImGuiKey_KeypadEnter, ImGuiKey_Space, ImGuiKey_RightArrow}, false);
    open_sub(by_key);
  }
  if (target) focus_after();
  opt_section("Controller");
  bool rumble = g_settings.rumble != 0;
  if (opt_toggle("Rumble", &rumble, true, "Controller vibration.")) g_settings.rumble = rumble ? 1 : 0;
  opt_child_begin(rumble);
  opt_indent(1);
  static const char *strengths[] = {"25%", "50%", "75%", "100%"};
  const int v = g_settings.rumble_strength;
  // Integer division maps a stored strength to a step: 25 gives 0, 60 gives 60 / 25 - 1 = 1
  // ("50%"), 124 gives 3. Values outside 25 to 124 show as "100%". The stored value changes only
  // when the player picks a step.
  int pos = v >= 25 && v <= 124 ? v / 25 - 1 : 3;
  if (!rumble) {
    opt_disable_next();
    opt_needs_next("Rumble", nullptr);
  }
  if (opt_choice("Intensity", &pos, strengths, 4, 3, "How strong the vibration is.", false))
    g_settings.rumble_strength = 25 * (pos + 1);
  opt_indent(-1);
  opt_child_end();

  // Values carry the controller family's name, so they are translated here.
  char autoname[96];
  static const char *families[] = {"Nintendo", "Xbox", "PlayStation"};
  const int fam = input_pad_family();
  // Shows what Auto currently resolves to, such as "Auto (Xbox)". A family outside the table is
  // shown as Nintendo.
  snprintf(autoname, sizeof autoname, L("Auto (%s)"), L(families[fam >= 0 && fam <= 2 ? fam : 0]));
  const char *icons[] = {autoname, L("Nintendo"), L("Xbox"), L("PlayStation")};
  // An out-of-range setting is shown as Auto but not rewritten until the player makes a choice.
  int prompts = g_settings.prompts >= 0 && g_settings.prompts <= 3 ? g_settings.prompts : 0;
  opt_shown_next();
  if (opt_choice(L("Button icons"), &prompts, icons, 4, 0,
                 "Which button icons the menus show. Auto matches the controller you have plugged in.", true))
    g_settings.prompts = prompts;
  static const char *layouts[] = {"Switch", "Xbox / PlayStation"};
  int layout = g_settings.face_buttons_by_label ? 1 : 0;
  if (opt_choice("Button layout", &layout, layouts, 2, 0,
                 "Switch keeps the Switch's button positions, so the right button confirms. Xbox / PlayStation "
                 "swaps the bottom and right buttons, so the bottom button confirms, as on those controllers. "
                 "Applies to the game and CORV Zazere's menus. Nintendo controllers aren't affected.",
                 true))
    g_settings.face_buttons_by_label = layout ? 1 : 0;
  if (live) opt_end();
}

// Whether another slot of the device's table holds this slot's input, or
// (controller) the input also opens the menu on its own.
bool slot_warned(int dev, int slot) {
  if (slot >= BIND_SLOT_MENU1) {
    const int first = g_bind_menu[slot - BIND_SLOT_MENU1][0].load(), second = g_bind_menu[slot - BIND_SLOT_MENU1][1].load();
    // A shortcut is warned about only when it is a single button that the game also uses; a chord
    // is not.
    return first >= 0 && second < 0 && bind_is_game_button(first);
  }
  if (dev == BIND_DEV_KEY) {
    const uint16_t key = g_bind_key[slot].load();
    // 0 means no key. Without this test two empty slots would count as sharing a key; the negative
    // test for controllers below does the same job.
    if (key == 0) return false;
    for (int i = 0; i < BIND_KEY_SLOTS; i++)
      if (i != slot && g_bind_key[i].load() == key) return true;
    return false;
  }
  const int16_t input = g_bind_pad[slot].load();
  if (input < 0) return false;
  for (int i = 0; i < BIND_GAME_SLOTS; i++)
    if (i != slot && g_bind_pad[i].load() == input) return true;
  return bind_menu_single(bind_pad_host(slot));
}

// Draws the device and category list on the left and the bindings on the right. `devices`, `cur`
// and `dev` are fixed at the top, so a device picked during this draw takes effect at the next
// one.
void sub_page(float rs, bool live) {
  const std::vector<device> devices = device_list();
  int di = current_device(devices);
  const device &cur = devices[size_t(di)];
  const int dev = cur.pad ? BIND_DEV_PAD : BIND_DEV_KEY;
  const int family = cur.family;
  if (live) report_outcome(family);

  int cap_dev = -1, cap_slot = -1, cap_ms = 0;
  const bool capture = bind_capture_active(&cap_dev, &cap_slot, &cap_ms);
  // During a capture these presses belong to the capture, so the page doesn't act on them.
  if (live && !capture) {
    if (opt_pressed_back()) {
      // Recorded for controls_ui_took_back, so that the window around the page doesn't react to
      // the same press.
      g_back_frame = ImGui::GetFrameCount();
      if (g_in_right)
        g_focus = FOCUS_CATEGORY;
      else
        close_sub();
    } else if (g_in_right && opt_pressed_left()) {
      g_focus = FOCUS_CATEGORY;
    }
  }
  // Back may just have closed the sub-page. The main page is drawn at once, before any pane is
  // opened here, so the frame isn't left empty.
  if (!g_sub) {
    main_page(rs);
    return;
  }

  if (live) opt_begin("##configure", rs);
  opt_section("Configure inputs");
  std::vector<const char *> names;
  for (const device &d : devices) names.push_back(d.name.c_str());
  int pick = di;
  bool target = focus_before(FOCUS_DEVICE);
  // The names point into `devices`, which must outlive this call. A device has no default, so the
  // current index is passed in the place where other rows pass theirs.
  if (opt_choice("Device", &pick, names.data(), int(names.size()), pick, nullptr, true)) {
    // A capture left running would make controls_page switch back to the captured slot's kind of
    // device at the next draw, undoing this choice.
    bind_capture_cancel();
    g_dev_pad = devices[size_t(pick)].pad;
    if (g_dev_pad) g_dev_id = devices[size_t(pick)].id;
    msg[0] = 0;
  }
  if (target) focus_after();
  for (int c = 0; c < CATS; c++) {
    target = c == g_cat && focus_before(FOCUS_CATEGORY);
    // With the cursor in the right pane, the mark shows which category its rows belong to.
    if (g_in_right && c == g_cat) opt_mark_next();
    const bool activated = opt_link(kCategories[c], nullptr, nullptr);
    // ImGui's item queries refer to the last item added, so these are read before anything else is
    // drawn.
    const bool nav_here = opt_item_nav_focused();
    const bool clicked = ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
    if (target) focus_after();
    // Moving the cursor onto a category is enough to show its bindings; activating it is needed
    // only to go to the right pane.
    if ((activated || nav_here) && c != g_cat) {
      g_cat = c;
      msg[0] = 0;
    }
    if (activated) {
      bind_capture_cancel();
      // A mouse click leaves the cursor alone; a key or pad press moves it to the first binding.
      if (!clicked) g_focus = FOCUS_FIRST_BINDING;
    }
  }
  if (bind_is_default(dev)) opt_disable_next();
  if (opt_action("Restore default controls", "",
                 dev == BIND_DEV_PAD ? "Puts every controller button back to its default."
                                     : "Puts every key back to its default.",
                 true, false)) {
    // Cancelled before the reset, so a pending press can't change a table that was just put back.
    bind_capture_cancel();
    bind_reset(dev);
  }
  const bool back = opt_action("Back", "", nullptr, true, false);
  const bool back_lit = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  if (back) {
    bind_capture_cancel();
    close_sub();
  }

  if (live) opt_split();
  // Recomputed from the rows drawn below. A collect pass has no real focus to read, so it puts the
  // old value back at the end.
  const bool was_in_right = g_in_right;
  g_in_right = false;
  // With Back highlighted, the right pane shows the description text in place of the bindings. The
  // same branch covers the draw in which Back has just closed the sub-page.
  if (live && (back_lit || !g_sub)) {
    opt_desc_text();
  } else if (g_sub) {
    if (live) ImGui::TextUnformatted(L(kCategories[g_cat]));
    const row_list rows = category_rows(g_cat, cur.pad);
    const bool shortcut_cat = g_cat == CAT_MENU;
    for (int i = 0; i < rows.count; i++) {
      const binding_row &r = rows.rows[size_t(i)];
      if (r.group) opt_section(r.group);
      // On the keyboard the menu keys are fixed, so these rows are shown disabled and skip all the
      // capture handling.
      if (shortcut_cat && !cur.pad) {
        opt_disable_next();
        opt_shown_next();
        opt_action(L(r.label), i == 0 ? "F1" : "Esc", nullptr, false, false);
        continue;
      }
      const bool capturing = capture && cap_dev == dev && cap_slot == r.slot;
      char value[128];
      if (capturing)
        snprintf(value, sizeof value, cur.pad ? L("Press a button...  %d") : L("Press a key...  %d"),
                 (cap_ms + 999) / 1000);
      else
        snprintf(value, sizeof value, "%s", slot_value(dev, r.slot, family).c_str());
      if (!capturing && slot_warned(dev, r.slot)) opt_warn_next();
      const bool changed = capturing || !bind_is_default_slot(dev, r.slot);
      target = i == 0 && focus_before(FOCUS_FIRST_BINDING);
      opt_shown_next();
      const bool hit = opt_action(L(r.label), value, nullptr, false, changed);
      const bool focused = ImGui::IsItemFocused();
      const bool right_click = ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
      if (target) focus_after();
      // Keeps the row that is waiting for a press in view, also when the capture was started while
      // it was scrolled away.
      if (capturing && !ImGui::IsItemVisible()) ImGui::SetScrollHereY(0.5f);
      if (focused) g_in_right = true;
      const bool shortcut = r.slot >= BIND_SLOT_MENU1;
      if (hit) {
        // Activating the waiting row again cancels it. For a shortcut, an activation with the top
        // face button held starts nothing, since that button is the one that clears shortcuts
        // below.
        if (capturing) {
          bind_capture_cancel();
        } else if (!(shortcut && ImGui::IsKeyDown(ImGuiKey_GamepadFaceUp))) {
          msg[0] = 0;
          bind_capture_begin(dev, r.slot);
        }
      } else if (shortcut && !capture &&
                 ((focused && pressed_any({ImGuiKey_GamepadFaceUp, ImGuiKey_Delete, ImGuiKey_Backspace}, false)) ||
                  right_click)) {
        msg[0] = 0;
        bind_menu_clear(r.slot - BIND_SLOT_MENU1);
      }
    }
    // One line is shown, by priority: the running capture's hint, then the last message, then the
    // category's standing hint.
    const bool capture_here = capture && cap_dev == dev;
    char line[sizeof msg];
    if (capture_here)
      snprintf(line, sizeof line, "%s",
               cap_slot >= BIND_SLOT_MENU1 ? L("Press one button, or two together. Esc cancels.") : L("Esc cancels."));
    else if (msg[0])
      snprintf(line, sizeof line, "%s", msg);
    else if (shortcut_cat && cur.pad)
      snprintf(line, sizeof line, L("%s or Delete clears a shortcut."), pad_label(PAD_IN_NORTH, family));
    else if (shortcut_cat)
      snprintf(line, sizeof line, "%s", L("F1 and Esc always open this menu."));
    else
      line[0] = 0;
    if (line[0] && live) {
      ImGui::Dummy(ImVec2(0, 6 * rs));
      ImGui::PushTextWrapPos(0.0f);
      ImGui::TextDisabled("%s", line);
      ImGui::PopTextWrapPos();
    }
  }
  if (live) opt_split_end();
  if (!live) g_in_right = was_in_right;
}

}  // namespace

// Always leaves a terminated string in `out` when it has room for one, cut to `size` if too long.
// A negative first button means cleared, and a negative second one means a single button.
void menu_label(int shortcut, int family, char *out, size_t size) {
  if (!out || size == 0) return;
  if (shortcut != 0 && shortcut != 1) {
    snprintf(out, size, "%s", L("(none)"));
    return;
  }
  const int first = g_bind_menu[shortcut][0].load(), second = g_bind_menu[shortcut][1].load();
  if (first < 0)
    snprintf(out, size, "%s", L("(none)"));
  else if (second < 0)
    snprintf(out, size, "%s", pad_label(first, family));
  else
    snprintf(out, size, L("%s + %s"), pad_label(first, family), pad_label(second, family));
}

// Points at the live buffer, so the text changes with later draws; copy it to keep it.
const char *controls_message(void) { return msg; }

// GetFrameCount reads the current ImGui context, so the null test has to come first.
bool controls_ui_took_back(void) { return GImGui && g_back_frame == ImGui::GetFrameCount(); }

void controls_page(float) {
  // Rows only listed (collect mode) are no draw of the page: they neither
  // keep the sub-page open nor move its focus.
  const bool live = !opt_collecting();
  const int frame = ImGui::GetFrameCount();
  // Not drawn in the frame before (another tab, the menu closed, or
  // another ImGui context in between): back to the main page.
  if (live && frame != g_last_frame && frame != g_last_frame + 1) {
    g_sub = false;
    g_focus = FOCUS_NONE;
    g_in_right = false;
  }
  if (live) {
    g_last_frame = frame;
    test_hook();
    if (g_focus_draws > 0) g_focus_draws--;
  }

  int cap_dev = -1, cap_slot = -1;
  // A running capture decides what is shown: the sub-page opens on the captured slot's device and
  // category, even if it was started elsewhere or the reset above has just run.
  if (bind_capture_active(&cap_dev, &cap_slot, nullptr)) {
    g_sub = true;
    if (cap_dev == BIND_DEV_KEY) {
      g_dev_pad = false;
    } else if (!g_dev_pad) {
      g_dev_pad = true;
      g_dev_id = default_pad();
    }
    g_cat = category_of_slot(cap_slot);
  }
  // The layout scale follows the font instead of the argument: a 34-pixel font gives 1.0, a
  // 17-pixel one 0.5.
  const float rs = ImGui::GetFontSize() / 34.0f;
  if (g_sub)
    sub_page(rs, live);
  else
    main_page(rs);
}
