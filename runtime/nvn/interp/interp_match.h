// Draw matching and cuts: at the end of each game frame, pairs every draw
// of the current frame with the same draw of the previous one, compares
// their uniform buffers element by element, marks buffers that jumped
// instead of moving, and refuses in-betweens (a cut) when the two frames do
// not belong together. The pairing it leaves in the records is what the
// blending uses.
//
// Render thread only.
#pragma once

#include <cstdint>

enum interp_cut : int {
  CUT_NO_PREVIOUS,
  CUT_FEW_MATCHES,
  CUT_JUMPS,
  CUT_OBJECT_FREED,
  CUT_CAMERA_JUMP,
  CUT_GAME_AHEAD,
  CUT_REASONS,
};
extern const char *const cut_name[CUT_REASONS];

// Ends recording of the current frame, sets recording for the next one to
// `record_next`, matches and decides; true when in-betweens may be made.
bool interp_frame_end(int record_next);
// Just before replays: false (a "game ahead" cut) when the game thread has
// presented two frames past the one being shown.
bool interp_replays_allowed(uint64_t frame, uint64_t presented, uint64_t now);
float cut_threshold(void);
int blend_stages(void);
void log_cut(int reason, const char *detail);
// Frame ends so far (the "f" number of the logs).
uint64_t interp_frame_end_count(void);

// Draw match results while matching: -1 unmatched, -2 needs no match, -3 a
// new object.
enum : int32_t { IM_UNMATCHED = -1, IM_NO_NEED = -2, IM_NEW_OBJECT = -3 };

struct match_stats {
  uint64_t frames, draws, matched, by_object, by_content, by_order, new_objects;
  uint64_t changed, jumped, blended, class_jumps, splits;
  uint64_t cuts[CUT_REASONS];
};
// Taken and cleared by the summary log.
match_stats interp_match_stats_take(void);
// The last frame end's per-draw results before they were folded into the
// draws' match fields (for tests and diagnostics).
const int32_t *interp_match_results(uint32_t *count);

// For tests: the settings (cut threshold, compared stages, order check,
// unification), null to go back to the environment's.
struct match_opts {
  float cut;
  int stages;
  bool order_check;
  bool unify;
};
void interp_match_set_options_for_test(const match_opts *opts);
