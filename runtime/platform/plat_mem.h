// The guest address range: one fixed span of the host's address space in which
// a guest address is the host address of the same byte. It is reserved by a
// static constructor before main; when something already occupies it, the
// program starts itself again (up to 20 times) hoping for another layout.
//
// On Linux the whole range is one private anonymous mapping made with
// MAP_NORESERVE: pages are committed by the kernel on first touch, so a fresh
// page always reads as zero and untouched memory costs no commit charge.
#pragma once

#include <cstdint>

// The reserved range; both zero until the reservation succeeded. Written once
// before main, only read afterwards.
extern uint64_t g_lo;
extern uint64_t g_hi;
// Whether written pages can be asked for: the range was reserved with the
// kernel's asynchronous write protection (userfaultfd) and the pagemap scan.
extern bool g_write_watch;
// Set by the static constructor when the reservation succeeded.
extern bool g_guest_reserved;
// Set by the crash path once its first handler is installed.
extern bool g_report_crashes;

// Reserves [lo, hi) read-write. On success records g_lo/g_hi and returns true.
// On failure describes what occupies the range in CORVHOST_REEXEC_WHY (at most
// 199 characters) and returns false.
bool plat_reserve_guest(uint64_t lo, uint64_t hi);

// Makes the pages covering [addr, addr + len) read-write. Nothing happens for
// len 0. A span outside the reserved range is refused and logged: it would
// otherwise make host memory writable. Failure is logged, never fatal.
void plat_commit(uint64_t addr, uint64_t len);

// Changes the protection of the pages covering [addr, addr + size): mode 0 no
// access, 1 read-only, anything else read-write. Works outside the guest range
// too. Returns 0 on success, -1 when the change failed.
int plat_protect(uint64_t addr, uint64_t size, int mode);

// Pages of [base, base + size) written since the last call, their marks reset
// (the first call for a page reports it). Up to `capacity` page addresses go
// to addrs and the page size to granularity_out. When the count equals
// capacity the list may be incomplete, and the marks of the whole range are
// reset too. -1 without a write watch, for a range outside the reserved one
// (nothing is touched then), a capacity below 1, or a failed query.
int64_t plat_written_pages(uint64_t base, uint64_t size, uint64_t *addrs, int64_t capacity,
                           uint64_t *granularity_out);

// Drops every page of [lo, hi) (which must lie inside the reserved range): the
// span is mapped again, zero-filled and read-write, and registered with the
// write watch again (its pages then count as written). The reservation stays.
bool plat_reset_guest(uint64_t lo, uint64_t hi);

