// Frame recording for interpolation: while the executor runs a game frame's
// command lists, these hooks keep every draw, the uniform buffers and
// texture-pool entries it binds (with a private copy of their bytes) and the
// submitted list handles. Three records rotate: `cur` (being recorded),
// `prev` and `prev2`. During a replay the same hooks follow the recorded
// draws and hand the executor recorded or blended bytes instead of the live
// guest memory.
//
// Render thread only (the flags are plain bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/exec/interp_mode.h"
#include "nvn/vulkan/submit/vk_frame_state.h"

// The recording and replay flags (g_interp_log, g_interp_replaying) and the
// records' serial live in the back end's frame state, which the executor and
// the back end read.

struct interp_draw_rec {
  uint64_t key;                // the executor's draw key: equal for the same draw in successive frames
  uint32_t occurrence;         // earlier draws of this frame with the same key
  uint32_t first_binding;      // index of its first binding
  uint32_t binding_count;
  int32_t depth_only;          // 1: no colour target
  uint64_t object;             // object identity hash (0: none)
  uint32_t object_occurrence;  // earlier draws with the same object and key
  int32_t match;               // the matched draw of the previous frame, or -1
};

// Binding kinds: uniform buffers, texture-pool entries and storage tables of
// the vertex and fragment stages, then the geometry stage's (the executor's
// interp_uniform_kind and interp_texture_kind give a stage's kinds). Only the
// vertex and fragment uniform buffers are blended.
enum : uint8_t {
  IB_VS_UNIFORM = 0,
  IB_FS_UNIFORM = 1,
  IB_VS_TEXTURE = 2,
  IB_FS_TEXTURE = 3,
  IB_VS_STORAGE = 4,
  IB_FS_STORAGE = 5,
  IB_GS_STORAGE = 6,
  IB_GS_TEXTURE = 7,
  IB_GS_UNIFORM = 8,
};

struct interp_bind_rec {
  uint8_t kind, slot;
  uint8_t jump;            // jumped between frames instead of moving
  uint32_t offset, size;   // the copy in the frame's arena
  uint32_t blend_length;   // bytes compared and blended (uniform buffers only)
  uint64_t source;         // guest address the bytes came from
  int64_t paired;          // offset of the paired copy in prev's arena, -1 none
  int64_t blended;         // offset of the blended copy in the blend buffer, -1 none
  int64_t paired2;         // offset of the paired copy in prev2's arena, -1 none
  float max_change;        // largest element change against prev; -1 not compared
  uint32_t plan_first, plan_count;  // rotation plans
  uint8_t switched;        // a rotation block switches at half time
  int32_t unify;           // an identical binding earlier in the frame, -1 none
  uint8_t unchanged;       // equal to the paired copy
};

struct interp_frame {
  interp_draw_rec *draws = nullptr;
  uint32_t ndraws = 0, draws_cap = 0;
  interp_bind_rec *binds = nullptr;
  uint32_t nbinds = 0, binds_cap = 0;
  uint8_t *arena = nullptr;
  uint64_t used = 0, arena_cap = 0;
  uint64_t *lists = nullptr;
  uint32_t nlists = 0, lists_cap = 0;
  uint8_t overflow = 0;           // the arena would have passed its limit: unusable
  uint8_t texture_destroyed = 0;  // a texture was destroyed while recording
  uint64_t free_gen = 0;          // object-free generation when the frame opened
};

enum : uint64_t {
  IF_ARENA_START = 8ull << 20,
  IF_ARENA_LIMIT = 256ull << 20,
  IF_OCC_SLOTS = 32768,
};

// The three records.
interp_frame *interp_cur(void);
interp_frame *interp_prev(void);
interp_frame *interp_prev2(void);
// The previous record holds draws and did not overflow (set by rotation).
bool interp_prev_valid(void);
// The current record was opened by a submitted list; taking clears it.
bool interp_frame_open(void);
bool interp_take_frame_open(void);

// Before the executor runs a submitted list; true when it opened the frame
// (the executor then keeps its frame-begin state).
bool interp_list_submitted(uint64_t handle);
// Each draw whose program is ready, while recording, before its bindings.
void interp_draw(uint64_t key, int depth_only);
// A uniform buffer (kinds 0, 1, 8; `used` the length the shader reads, 0 all),
// a texture-pool entry (kinds 2, 3, 7) or a storage table (kinds 4, 5, 6).
// Returns the bytes the caller must use.
const void *interp_cbuf(int kind, int ignored, int slot, const void *data, uint32_t size, uint32_t used);
// A texture was destroyed (the render thread's destroy items): while a
// frame is open it loses its in-betweens.
void interp_texture_destroyed(void);
// Textures destroyed so far (told to interpolation).
uint64_t interp_texture_destroyed_count(void);
// The open frame, as the destroy path sees it, and whether it lost a texture.
extern uint8_t g_interp_frame_open, g_interp_texture_lost;
uint32_t interp_handles(const uint64_t **out);
// Once per presented game frame: cur becomes prev, prev prev2, prev2 the new
// (emptied) cur. Returns the new prev.
interp_frame *interp_frame_rotate(void);
uint64_t interp_frame_serial(void);

// The replay's cursors back to the start (draw 0, binding 0, no current draw).
void interp_hooks_rewind(void);
// Replay misses: draws not found among the next recorded ones, bindings that
// did not fit the recorded draw. Reading clears them.
void interp_replay_misses(uint64_t *draws, uint64_t *draw_misses, uint64_t *uniform_misses);
// Drops every record's contents (executor reset at a reboot).
void interp_frames_reset(void);
// Bytes held by the three records (arrays and arenas at their capacity).
uint64_t interp_frames_bytes(void);
