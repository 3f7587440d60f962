// The guest buffers a shader stage binds: per stage (0 vertex, 1 fragment,
// 2 geometry, 3 and 4 tessellation, 5 compute) 18 uniform and 16 storage
// ranges of guest memory. The execution state keeps them (exec_state.h); the
// guest-heap code is handed the tables of a draw or dispatch.
#pragma once

#include <cstdint>

enum : int {
  ST_STAGES = 6,
  ST_UNIFORM_SLOTS = 18,
  ST_STORAGE_SLOTS = 16,
};

struct st_range {
  uint64_t address, size;
};
