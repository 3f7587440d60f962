// How a game sync object named by a fence record gets its fence number. The
// render queue numbers the syncs of a list it queues (the list's item
// number), and the executor, when it runs lists without a render thread,
// gives them GPU submission numbers. The syncs themselves are the NVN
// queue's records: it sets this hook when it is linked, to the function that
// creates a sync's record when needed and stores the number (and does
// nothing on the render thread while it runs a render-queue item). Unset,
// no sync is numbered.
#pragma once

#include <cstdint>

inline void (*g_sync_set_seq)(uint64_t sync, uint64_t number) = nullptr;

inline void sync_set_seq(uint64_t sync, uint64_t number) {
  if (g_sync_set_seq) g_sync_set_seq(sync, number);
}
