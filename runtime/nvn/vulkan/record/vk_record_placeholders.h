// Stand-ins for the neighbours the recorder calls that are built elsewhere:
// the render queue's wait watch and the kernel's blocked time (for programs
// that link the recorder without the render queue and the kernel). Each
// definition is weak and does the least the recorder needs; the neighbour's
// own definition replaces it when it is linked.
#pragma once

#include <atomic>
#include <cstdint>

// Notes what the calling thread waits for (null: the wait ended), for hang
// reports. Stand-in: notes nothing.
void rq_watch(const char *what, uint64_t value);
