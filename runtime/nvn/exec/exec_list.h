// The command-list executor: turns one recorded command list into Vulkan
// work. The walk follows the list's records in order, jumps and nested
// lists included, writes state records into the execution state, and hands
// draws, clears, dispatches, copies, transfers, counter reports and fences
// to the parts that record them. A list may be executed any number of times:
// once when submitted, again for each interpolation replay, during which the
// records that write guest memory or fences are passed over.
//
// Runs on the render thread, or on the submitting guest thread when there is
// no render thread.
#pragma once

#include <cstdint>

enum : uint64_t {
  EXEC_RECORD_LIMIT = 10000000,  // records one submitted list may visit, nested lists included
  EXEC_MAX_DEPTH = 8,            // nesting levels of called lists
};

// A submitted list: executed, then submitted (with CORVHOST_SYNC_SUBMIT also
// waited for).
void backend_execute(uint64_t list);

// Walks the list at `handle`; depth 0 for a submitted list, one more per
// nesting level. Lists at depth 8 run, but their own calls are passed over.
void exec_list(uint64_t handle, int depth);
