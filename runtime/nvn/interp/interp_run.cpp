// The replay of a recorded frame (see interp_replay.h): the executor walks
// the current record's lists again while the recording hooks hand it the
// blended bytes.
#include <cstring>

#include "nvn/exec/exec_list.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_state.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_replay.h"
#include "nvn/vulkan/submit/vk_submit.h"

void renderer_interp_replay(void) {
  const uint64_t *handles = nullptr;
  const uint32_t n = interp_handles(&handles);
  // The replay starts from the state the frame began with and leaves the
  // state exactly as the frame left it.
  static exec_state saved;
  memcpy(&saved, &st, sizeof st);
  memcpy(&st, &st_frame_begin, sizeof st);
  st.targets_changed = 1;
  const uint8_t log = g_interp_log;
  g_interp_log = 1;
  interp_replay_begin();
  for (uint32_t i = 0; i < n; i++) exec_list(handles[i], 0);
  vk_end_pass();
  renderer_submit();
  interp_replay_end();
  g_interp_log = log;
  memcpy(&st, &saved, sizeof st);
}
