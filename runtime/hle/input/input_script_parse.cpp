/*
 * Turns the script texts into values and keeps no state of its own, so the same text and frame
 * give the same answer. The four token readers split their text at commas and pick each piece
 * apart with sscanf; a piece that does not fit is skipped and the rest still count. The game
 * script is parsed again on every call: script_anchor_names lists its anchors, the caller pins
 * them to frames, and script_game_state uses that list to decide which tokens are active and
 * merges them through script_apply_name.
 */
#include "hle/input/input_script_parse.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The position is the bit number in the button mask: A is bit 0, DOWN is bit 15. Reordering the
// names would change what existing scripts press.
const char *const kButtons[16] = {"A",    "B",     "X",    "Y",  "LSTICK", "RSTICK", "L",     "R",
                                  "ZL",   "ZR",    "PLUS", "MINUS", "LEFT", "UP",     "RIGHT", "DOWN"};

// Comma-separated tokens of at most `max` bytes each (longer ones are cut,
// and then fail to parse or parse as their start, as a fixed buffer would).
std::vector<std::string> tokens(const char *text, size_t max) {
  std::vector<std::string> out;
  if (!text) return out;
  // The bounded length keeps a text without an early terminator from being read past 16383 bytes.
  const size_t n = strnlen(text, SCRIPT_TEXT_MAX - 1);
  size_t at = 0;
  while (at < n) {
    size_t end = at;
    while (end < n && text[end] != ',') end++;
    // Empty pieces, as from a doubled or trailing comma, are left out, so callers may look at
    // tok[0].
    if (end > at) out.emplace_back(text + at, end - at < max ? end - at : max);
    at = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> script_anchor_names(const char *script) {
  std::vector<std::string> names;
  if (!script) return names;
  const size_t n = strnlen(script, SCRIPT_TEXT_MAX - 1);
  const std::string text(script, n);
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    // The 63 in the format leaves room for the terminator in the 64-byte buffer; the two must
    // change together.
    char name[SCRIPT_ANCHOR_NAME] = {};
    if (sscanf(text.c_str() + at, "@%63[^+,]+", name) < 1) continue;
    bool seen = false;
    for (const std::string &s : names) seen = seen || s == name;
    // A repeated name keeps its first index, and names past the 32nd are dropped, so tokens
    // anchored to those never become active.
    if (!seen && names.size() < SCRIPT_ANCHORS) names.emplace_back(name);
  }
  return names;
}

// The flags are only ever set to true here, so the caller must clear them first. They tell an axis
// set to 0 from one the name did not touch.
bool script_apply_name(const char *name, script_pad *st, bool *sets_lx, bool *sets_ly, bool *sets_rx, bool *sets_ry) {
  for (int i = 0; i < 16; i++)
    if (strcmp(name, kButtons[i]) == 0) {
      st->buttons |= uint64_t{1} << i;
      return true;
    }
  struct stick {
    const char *name;
    int32_t *axis;
    bool *flag;
    int32_t value;
  };
  const stick sticks[] = {
      {"STICK_UP", &st->ly, sets_ly, 32767},      {"STICK_DOWN", &st->ly, sets_ly, -32767},
      {"STICK_LEFT", &st->lx, sets_lx, -32767},   {"STICK_RIGHT", &st->lx, sets_lx, 32767},
      {"RSTICK_UP", &st->ry, sets_ry, 32767},     {"RSTICK_DOWN", &st->ry, sets_ry, -32767},
      {"RSTICK_LEFT", &st->rx, sets_rx, -32767},  {"RSTICK_RIGHT", &st->rx, sets_rx, 32767},
  };
  for (const stick &s : sticks)
    if (strcmp(name, s.name) == 0) {
      *s.axis = s.value;
      *s.flag = true;
      return true;
    }
  // STICK_<degrees>: the left stick fully pushed at that angle.
  if (strncmp(name, "STICK_", 6) == 0 && name[6] && strspn(name + 6, "0123456789") == strlen(name + 6)) {
    const double deg = strtod(name + 6, nullptr), rad = deg * M_PI / 180.0;
    st->lx = int32_t(std::lround(std::cos(rad) * 32767.0));
    st->ly = int32_t(std::lround(std::sin(rad) * 32767.0));
    *sets_lx = *sets_ly = true;
    return true;
  }
  return false;
}

script_pad script_game_state(const char *script, uint64_t frame, const std::vector<std::string> &anchors,
                             int last_pinned, int64_t pinned_frame) {
  script_pad st = {};
  if (!script) return st;
  for (const std::string &tok : tokens(script, SCRIPT_TEXT_MAX)) {
    char name[32] = {};
    unsigned long start = 0, count = 10;
    if (tok[0] == '@') {
      char anchor[SCRIPT_ANCHOR_NAME] = {};
      unsigned long offset = 0;
      if (sscanf(tok.c_str(), "@%63[^+]+%lu:%31[A-Z_0-9]:%lu", anchor, &offset, name, &count) < 3) continue;
      // Once a later anchor is pinned, tokens of earlier anchors stop at once, even in the middle
      // of their count.
      if (last_pinned < 0 || size_t(last_pinned) >= anchors.size() || anchors[size_t(last_pinned)] != anchor) continue;
      // With the anchor pinned at frame 100, "@intro+30:A:5" holds A on frames 130 to 134.
      const int64_t from = pinned_frame + int64_t(offset);
      if (int64_t(frame) < from || int64_t(frame) >= from + int64_t(count)) continue;
    } else {
      // The count is optional: sscanf leaves the default of 10 in place when it is absent, so two
      // converted fields are enough.
      if (sscanf(tok.c_str(), "%lu:%31[A-Z_0-9]:%lu", &start, name, &count) < 2) continue;
      if (last_pinned >= 0) continue;
      // Subtracting after the start check avoids the overflow that start + count could have with a
      // huge count.
      if (frame < start || frame - start >= count) continue;
    }
    // Buttons of active tokens add up; for each axis the last active token
    // that sets it wins.
    script_pad one = {};
    // Fresh flags per token let STICK_UP and STICK_RIGHT, active together, combine into a
    // diagonal.
    bool lx = false, ly = false, rx = false, ry = false;
    if (!script_apply_name(name, &one, &lx, &ly, &rx, &ry)) continue;
    st.buttons |= one.buttons;
    if (lx) st.lx = one.lx;
    if (ly) st.ly = one.ly;
    if (rx) st.rx = one.rx;
    if (ry) st.ry = one.ry;
  }
  return st;
}

std::vector<host_token> script_host_tokens(const char *script) {
  std::vector<host_token> out;
  for (const std::string &tok : tokens(script, 512)) {
    host_token t;
    unsigned long start = 0, count = 10;
    char kind[8] = {}, arg[400] = {};
    // The argument ends at the next colon and cannot contain a comma, since the text was already
    // split there.
    if (sscanf(tok.c_str(), "%lu:%7[a-z]:%399[^:]:%lu", &start, kind, arg, &count) < 3) continue;
    t.start = start;
    t.count = count;
    t.kind = kind;
    t.arg = arg;
    out.push_back(t);
  }
  return out;
}

std::vector<bind_token> script_bind_tokens(const char *script) {
  std::vector<bind_token> out;
  for (const std::string &tok : tokens(script, 256)) {
    bind_token t;
    unsigned long frame = 0;
    char dev[8] = {}, slot[16] = {}, input[40] = {};
    // The fourth field is optional; without it the input stays an empty string.
    if (sscanf(tok.c_str(), "%lu:%7[a-z]:%15[a-z_0-9]:%39[^:]", &frame, dev, slot, input) < 3) continue;
    t.frame = frame;
    t.device = dev;
    t.slot = slot;
    t.input = input;
    out.push_back(t);
  }
  return out;
}

std::vector<vpad_token> script_vpad_tokens(const char *script) {
  std::vector<vpad_token> out;
  for (const std::string &tok : tokens(script, 256)) {
    vpad_token t;
    unsigned long start = 0, count = 10;
    char item[32] = {};
    // The item may hold an equals sign and a minus, so "60:lx=-200:5" reads as item "lx=-200" from
    // frame 60 for 5 frames.
    if (sscanf(tok.c_str(), "%lu:%31[a-z_0-9=-]:%lu", &start, item, &count) < 2) continue;
    t.start = start;
    t.count = count;
    t.item = item;
    out.push_back(t);
  }
  return out;
}

bool script_shot_name_ok(const char *name) {
  if (!name || !*name) return false;
  const size_t n = strnlen(name, 256);
  // "build/" + name + ".png" and its terminator in 256 bytes.
  if (n > 256 - 6 - 4 - 1) return false;
  if (strchr(name, '/')) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}
