// NVN bootstrap, software keyboard and stage jump: the two lookups through
// which the game obtains every NVN function by name, the console's text
// entry shown as the runtime's own keyboard, and a debugging aid that starts
// a new game in a chosen stage.
#pragma once

#include "cpu.h"

// Set (before main) when CORVHOST_STAGE names a stage to jump to; hle_memcpy
// calls stage_jump_memcpy only then.
extern bool g_stage_jump_on;

// Looks at a guest memcpy before it runs and rewrites a copied stage path.
extern "C" void stage_jump_memcpy(guest_context *ctx);
// Reads CORVHOST_STAGE (a static constructor calls it once).
void stage_jump_init(void);
// Reset hook: forgets the first stage, so that each boot jumps again.
void stage_jump_reset(void);

// Shows the runtime's name-entry keyboard and answers like the console's.
void swkbd_show(guest_context *ctx);
void nvn_bootstrap_loader(guest_context *ctx);
void nvn_device_get_proc_address(guest_context *ctx);

// The name entry the keyboard shows: the menu sets it when it is linked.
// Unset, the game gets its initial text back, as after a cancel.
extern bool (*g_swkbd_entry_hook)(const char *initial, int max_len, char *result, int result_size);
