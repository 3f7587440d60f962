// The time services: the host's clock in the console's formats.
#pragma once

#include <cstdint>

enum { TIME_CALENDAR_SIZE = 32, TIME_SHMEM_SIZE = 4096 };

// The console's calendar time of `posix` seconds, in UTC or the host's local
// time: s16 year, month 1-12, day, hour, minute, second, 0; u32 day of week;
// u32 day of year; 8-byte zone name; u32 daylight-saving flag; s32 offset
// from UTC in seconds. False when the host cannot break the time down.
bool to_calendar(int64_t posix, bool local, uint8_t out[TIME_CALENDAR_SIZE]);
// Host local calendar fields read back as seconds since 1970 (daylight
// saving decided by the host).
int64_t time_from_local(int year, int month, int day, int hour, int minute, int second);
// Fills the time shared memory at `base` once (the map callback's work).
void time_fill_shared_memory(uint8_t *base);
// The shared memory handle of this boot (0 before the first request).
extern uint32_t g_shmem_handle;
void time_reset(void);
