// The texts of the input scripts, read without side effects: the game
// script (the game's buttons and sticks per frame, optionally anchored to a
// file the game opens), the host script's, binding script's and virtual
// pad's tokens, and the screenshot names a host script may ask for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : int { SCRIPT_ANCHORS = 32, SCRIPT_ANCHOR_NAME = 64, SCRIPT_TEXT_MAX = 16384 };

// Game buttons (bits as the game's pad record) and stick axes.
struct script_pad {
  uint64_t buttons;
  int32_t lx, ly, rx, ry;
};

// Anchor names in the game script, in order of first appearance: each at
// sign starts one, up to the next plus sign or comma; at most 32.
std::vector<std::string> script_anchor_names(const char *script);

// The game script's state at a frame. `anchors` are the names above;
// `last_pinned` is the index of the highest-numbered anchor that has a frame
// (-1: none), pinned at `pinned_frame`. Plain tokens count only while no
// anchor is pinned; anchored ones only for the last pinned anchor.
script_pad script_game_state(const char *script, uint64_t frame, const std::vector<std::string> &anchors,
                             int last_pinned, int64_t pinned_frame);

// One button or stick name of the game script applied to a state; false for
// a name that means nothing.
bool script_apply_name(const char *name, script_pad *state, bool *sets_lx, bool *sets_ly, bool *sets_rx,
                       bool *sets_ry);

// "start:kind:argument[:count]" of the host script.
struct host_token {
  uint64_t start = 0, count = 10;
  std::string kind, arg;
};
std::vector<host_token> script_host_tokens(const char *script);

// "frame:device:slot[:input]" of the binding script.
struct bind_token {
  uint64_t frame = 0;
  std::string device, slot, input;
};
std::vector<bind_token> script_bind_tokens(const char *script);

// "start:item[:count]" of the virtual-pad script.
struct vpad_token {
  uint64_t start = 0, count = 10;
  std::string item;
};
std::vector<vpad_token> script_vpad_tokens(const char *script);

// A screenshot name is a plain file name (no folder, not "." or "..") short
// enough that "build/<name>.png" fits the 256-byte request.
bool script_shot_name_ok(const char *name);
