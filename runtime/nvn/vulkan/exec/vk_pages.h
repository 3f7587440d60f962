// Page write tracking over the guest heap: a write generation per 4 KiB
// page, raised for the pages the write watch (plat_written_pages) reports,
// and a mark per page that the GPU writes through a storage binding. The
// vertex cache, texture change detection and storage snapshots ask whether
// a range was written since a generation they kept.
//
// Also the list of ranges the GPU writes while the imported heap is not
// host-coherent (gw_inv), retired as their submissions complete.
//
// Render thread, except gw_inv, which is guarded by gw_inv_lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "nvn/vulkan/exec/vk_stage_bindings.h"

// Whether tracking works (decided once: the watch answers for one page).
bool pt_init(void);
// Whether [address, address + length) was written since generation `since`:
// 1 written, 0 not, -1 unknown (no tracking, a range outside the heap, a zero
// length, or, with check_gpu, a page the GPU writes). The new generation
// goes to *out.
int pages_written(uint64_t address, uint64_t length, uint32_t since, uint32_t *out, bool check_gpu);
int vk_pages_changed(uint64_t address, uint64_t length, uint32_t since, uint32_t *out);
// The same answer from the stored generations, without a new query.
int pages_seen_written(uint64_t address, uint64_t length, uint32_t since);
// Whether a page of the range carries the GPU's store mark (from the marks
// alone, no query); false without tracking or outside the heap.
bool pages_gpu_marked(uint64_t address, uint64_t length);
// Where [address, address + length) was written since generation `since`,
// from the stored generations, without a new query: byte runs [start, end)
// of adjacent written pages, cut to the range, in address order. At most
// `capacity` runs; when there are more, the last one reaches to the range's
// end, so the runs always cover every written byte. Returns the count, or
// -1 where pages_seen_written would answer -1 (or capacity is below 1).
struct pt_run {
  uint64_t start, end;
};
int pages_seen_runs(uint64_t address, uint64_t length, uint32_t since, pt_run *runs, int capacity);

// Marks the pages of a stage's storage bindings as GPU-written (draws and
// dispatches of programs that store to them).
void vc_mark_sbufs(const st_range storage[ST_STORAGE_SLOTS]);
// Raised whenever a GPU mark is set.
extern uint64_t vc_epoch;

// Ranges the GPU writes while the heap import is not host-coherent (kept
// with the heap in vk_gmem.cpp: the submission ring retires them).
struct gw_range {
  uint64_t start, end, seq;
};
enum { GW_INV_MAX = 8192 };
extern std::mutex gw_inv_lock;
extern gw_range gw_inv[GW_INV_MAX];
extern int ngw_inv;
// Drops the entries whose submission `completed` reached, order kept.
void gw_inv_retire(uint64_t completed);

// Forgets the GPU marks and the GPU-written ranges (the executor's reset).
// Generations only grow.
void pt_reset(void);
