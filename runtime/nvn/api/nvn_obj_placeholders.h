// What the NVN device, queues, pools, programs and windows call in parts
// built later: the back end's pool hook.
// nvn_obj_placeholders.cpp holds weak stand-ins doing the least their
// callers need; each neighbour's own definition replaces its stand-in when
// it is linked. None of the stand-ins is the system's behaviour.
#pragma once

#include <cstdint>

struct texture_host;
struct program_host;

// Back end: game memory in [address, address + size) was written by the CPU.
// Stand-in: nothing is cached, so nothing goes stale.
void backend_pool_written(uint64_t address, uint64_t size);

