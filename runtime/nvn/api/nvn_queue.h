// NVN queues, syncs and events.
//
// A queue holds no state: submitting command lists hands them to the render
// queue, or runs them at once on the calling thread when there is no render
// thread. A sync carries a fence number: with the render thread it is a
// render-queue item number, without it a GPU submission number. Waiting on a
// sync first waits until that item has run and then until the GPU has
// finished the submission the item produced. An event is a 32-bit word in a
// memory pool.
#pragma once

#include <atomic>
#include <cstdint>

// The host record of a sync. A fence writes the flag, then the number; both
// may be written by any game thread (and the executor) while another waits.
struct sync_host {
  std::atomic<int32_t> fenced{0};   // 1 once fenced or acquired
  std::atomic<uint64_t> fence{0};   // the number a wait must reach; 0 = none
};

// The record behind a sync object, created when its first word is null. Two
// threads that create it at the same moment get the same record.
sync_host *nvn_sync_record(uint64_t sync);

// Gives a sync a fence number (and creates its record when needed). Does
// nothing on the render thread while it runs a render-queue item: the fence
// already got the item's number when the list was queued. The render queue
// and the executor reach it through g_sync_set_seq (exec_sync.h).
void nvn_sync_set_seq(uint64_t sync, uint64_t number);
