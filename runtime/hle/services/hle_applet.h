// The applet manager's per-boot state: the message queue and its event.
#pragma once

#include <cstdint>

#include "core/kernel/kernel_objects.h"

enum : uint32_t {
  AM_QUEUE_MAX = 16,
  AM_MSG_FOCUS_STATE_CHANGED = 15,
  AM_LAUNCH_PRESELECTED_USER = 2,
  AM_LAUNCH_PARAM_SIZE = 136,
  AM_RESULT_NO_MESSAGE = 0x680,
  AM_RESULT_NO_LAUNCH_PARAM = 0x480,
  // An IStorageAccessor offset past the data (module 128, description 503).
  AM_RESULT_OUT_OF_BOUNDS = (503u << 9) | 128u,
};

extern uint32_t msg_queue[AM_QUEUE_MAX];
extern int msg_count;     // changed under g_klock once the game takes messages
extern kevent *msg_event;
extern uint32_t msg_event_w;
extern uint32_t msg_event_r;

// Clears the queue, the event and the launch-parameter flag (reset hook).
void am_reset(void);
// Magic 0xC79497CA, 1 (a user is selected), the user id, zeros.
void am_preselected_user_param(uint8_t out[AM_LAUNCH_PARAM_SIZE]);
