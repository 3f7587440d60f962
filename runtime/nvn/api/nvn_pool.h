// NVN memory pools and buffers.
//
// A memory pool is a range of game memory handed to the GPU. Guest addresses
// are host addresses, so a pool needs no copy or mapping: its record keeps
// the range and the flags, and a buffer is the pool's base plus an offset.
// Every pool ever initialised (the first 256) is listed for the life of the
// process, so the executor can ask which pool flags apply to an address
// (exec_pools.h).
#pragma once

#include <cstdint>

#include "nvn/exec/exec_pools.h"
#include "nvn/records/pool_records.h"
