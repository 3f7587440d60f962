// Feedback snapshots: a draw that samples a texture bound as its depth target
// or one of its colour targets (a feedback loop) reads a copy of that texture
// taken before the draw, since a Vulkan pass may not sample an attachment it
// writes. A copy stays valid, and is reused, until something writes the
// texture; every write path stales the slots first (snapshots_invalidate,
// with the writer's reason in snap_reason).
//
// Command-list thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/shaders/vk_pipe_key.h"
#include "nvn/vulkan/textures/vk_textures.h"

struct texture_host;

enum { SNAP_SLOTS = 8, SNAP_IMAGES = 16, FEEDBACK_MAX = 4 };

// The slots: the texture each one tracks, whether its snapshot still equals
// the texture, and why it went stale last.
extern texture_host *snap_tex[SNAP_SLOTS];
extern uint8_t snap_ok[SNAP_SLOTS];
extern const char *snap_why[SNAP_SLOTS];

// One snapshot image: the texture it copies and the image, in the shape of
// a texture's Vulkan record so that views come from the view cache.
struct snap_image {
  texture_host *texture;
  VkImage source;  // the texture's image when copied: a texture made anew at a freed one's address has another
  vk_texture img;
};
extern snap_image snaps[SNAP_IMAGES];
extern int nsnaps;

// The current draw's feedback textures and the views that replace them.
extern texture_host *feedback_tex[FEEDBACK_MAX];
extern VkImageView feedback_view[FEEDBACK_MAX];
extern int nfeedback;
// Bit i set: slot i's snapshot still equals its texture (snap_ok[i] is 1).
extern uint8_t snap_valid;
static_assert(SNAP_SLOTS <= 8, "one bit a slot");

// The reason the next invalidation records ("?" at first), and the
// invalidation: with a texture its slot(s) go stale, with null every slot.
// Returns the reason. Every draw invalidates what it writes, and most draw
// while no snapshot is valid: then there is nothing to visit.
extern const char *snap_reason;
const char *snapshots_invalidate_slots(const texture_host *texture);
inline const char *snapshots_invalidate(const texture_host *texture) {
  return snap_valid ? snapshots_invalidate_slots(texture) : snap_reason;
}

// Snapshot copies made: stat_feedback_copies (exec_stats.h).

// Finds the bound program's sampled textures that are also bound targets
// and gives each a snapshot view (copying when the snapshot is stale). Part
// of the draw; does nothing with CORVHOST_NO_FEEDBACK. A program whose
// vertex and fragment stages sample nothing (most) has no feedback, which
// the inline check sees without looking at the bindings.
void resolve_feedback_stages(const program_rec *program);
inline void resolve_feedback(const program_rec *program) {
  if (program && ((program->vs && program->vs->tex_count > 0) || (program->fs && program->fs->tex_count > 0))) {
    resolve_feedback_stages(program);
    return;
  }
  nfeedback = 0;
}

// The snapshot view of a texture the current draw samples, or null when it
// is not a feedback texture.
VkImageView feedback_view_of(const texture_host *texture);

// Whether CORVHOST_NO_FEEDBACK / CORVHOST_NO_SNAPSHOT_REUSE are set (read
// once; feedback_switches_reread reads them again, for tests).
bool feedback_off(void);
void feedback_switches_reread(void);
