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

#include "nvn/vulkan/textures/vk_textures.h"

struct texture_host;
struct program_rec;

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
// The reason the next invalidation records ("?" at first), and the
// invalidation: with a texture its slot(s) go stale, with null every slot.
// Returns the reason.
extern const char *snap_reason;
const char *snapshots_invalidate(const texture_host *texture);

// Snapshot copies made: stat_feedback_copies (exec_stats.h).

// Finds the bound program's sampled textures that are also bound targets
// and gives each a snapshot view (copying when the snapshot is stale). Part
// of the draw; does nothing with CORVHOST_NO_FEEDBACK.
void resolve_feedback(const program_rec *program);

// The snapshot view of a texture the current draw samples, or null when it
// is not a feedback texture.
VkImageView feedback_view_of(const texture_host *texture);

// Whether CORVHOST_NO_FEEDBACK / CORVHOST_NO_SNAPSHOT_REUSE are set (read
// once; feedback_switches_reread reads them again, for tests).
bool feedback_off(void);
void feedback_switches_reread(void);
