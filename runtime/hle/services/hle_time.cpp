// "time:u", "time:a" and "time:s": one static service with the system and
// steady clocks and the time-zone service, the time shared memory and the
// SDK's standard user clock.
#include "hle/services/hle_time.h"

#include <ctime>
#include <cstring>

#include "core/loader/hle_registry.h"
#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"
#include "platform/rt_log.h"
#include "core/kernel/rt_time.h"

// Answers the guest's time requests from two host sources: the wall clock, in seconds since 1970,
// and the runtime's tick counter, used as the steady clock. A static service hands out clock and
// time-zone objects, whose handlers reply with values computed at each call. The shared memory is
// instead filled by a callback when it is mapped, and its handle is the one piece of state kept
// between calls.
RT_LOG_DEFINE(tlog, "[time] ");

uint32_t g_shmem_handle;

// Zero makes the next command 20 create a new block.
void time_reset(void) { g_shmem_handle = 0; }
RT_RESET_HOOK(time_reset, RESET_TIME);

namespace {

// Writes all 16 bytes, with no terminator after the text. The steady clock, the system clock
// context and the shared memory carry this same id, so their time points compare as one source.
void clock_source_id(uint8_t out[16]) {
  memcpy(out, "CorvHost", 8);
  const uint8_t tail[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  memcpy(out + 8, tail, 8);
}

int64_t uptime_seconds() { return int64_t(rt_ticks() / RT_TICKS_PER_SECOND); }
int64_t host_time() { return int64_t(::time(nullptr)); }

void put64(uint8_t *p, int64_t v) { memcpy(p, &v, 8); }

void system_clock_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      ipc_reply_u64(resp, uint64_t(host_time()));
      return;
    case 2: {
      uint8_t ctx[32];
      int64_t up = uptime_seconds();
      // The offset that turns steady time into wall time: at host time 1000 and uptime 40 it is
      // 960, and 960 + 40 gives 1000 again.
      put64(ctx, host_time() - up);
      put64(ctx + 8, up);
      clock_source_id(ctx + 16);
      ipc_reply_at(resp, 0, ctx, sizeof ctx);
      return;
    }
    default:
      tlog("ISystemClock cmd %u (ok)\n", req->command);
  }
}

void steady_clock_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  if (req->command == 0) {
    uint8_t point[24];
    put64(point, uptime_seconds());
    clock_source_id(point + 8);
    ipc_reply_at(resp, 0, point, sizeof point);
    return;
  }
  ipc_reply_u64(resp, 0);
  tlog("ISteadyClock cmd %u (ok)\n", req->command);
}

void time_zone_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0: {
      char name[36] = "UTC";
      ipc_reply_at(resp, 0, name, sizeof name);
      return;
    }
    case 100:
    case 101: {
      uint8_t cal[TIME_CALENDAR_SIZE];
      // 101 asks for local time, 100 for UTC. A time the host cannot break down is answered as all
      // zeros.
      if (!to_calendar(int64_t(ipc_arg_u64(req, 0)), req->command == 101, cal)) memset(cal, 0, sizeof cal);
      ipc_reply_at(resp, 0, cal, sizeof cal);
      return;
    }
    case 201: {
      uint8_t a[8];
      // Bytes 0-1 hold the year, 2 to 6 month, day, hour, minute and second; byte 7 is not read.
      ipc_arg_bytes(req, 0, a, sizeof a);
      int16_t year;
      memcpy(&year, a, 2);
      int64_t secs = time_from_local(year, a[2], a[3], a[4], a[5], a[6]);
      // The first C buffer is preferred, then the first B buffer. With neither, or with one under
      // 8 bytes, the seconds are dropped and the reply is still 1.
      const ipc_buffer *out = req->c_count > 0 ? &req->c[0] : req->b_count > 0 ? &req->b[0] : nullptr;
      if (out && out->size >= 8) memcpy(guest_ptr(out->addr), &secs, 8);
      ipc_reply_u32(resp, 1);
      return;
    }
    default:
      tlog("ITimeZoneService cmd %u (ok)\n", req->command);
      ipc_reply_zeros(resp, 16);
  }
}

void shmem_mapped(kshared_memory *obj) {
  tlog("shared memory mapped at %llx\n", (unsigned long long)obj->addr);
  time_fill_shared_memory(static_cast<uint8_t *>(guest_ptr(obj->addr)));
}

void static_service_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    // These four commands share one handler, so each clock they open reports the same host time.
    case 0:
    case 1:
    case 4:
    case 5:
      ipc_return_object(resp, service_new("ISystemClock", system_clock_handler, nullptr));
      return;
    case 2:
      ipc_return_object(resp, service_new("ISteadyClock", steady_clock_handler, nullptr));
      return;
    case 3:
      ipc_return_object(resp, service_new("ITimeZoneService", time_zone_handler, nullptr));
      return;
    case 20:
      // Created on the first request only; later ones receive the same handle.
      if (!g_shmem_handle) kernel_create_shared_memory(TIME_SHMEM_SIZE, shmem_mapped, &g_shmem_handle);
      ipc_reply_copy_handle(resp, g_shmem_handle);
      return;
    case 100:
    case 101:
      ipc_reply_u8(resp, 0);
      return;
    default:
      tlog("IStaticService cmd %u (ok)\n", req->command);
      ipc_reply_zeros(resp, 16);
  }
}

// nn::time::StandardUserSystemClock::GetCurrentTime(nn::time::PosixTime*)
void time_std_user_now(guest_context *ctx) {
  RT_LOG_CAPPED(3, tlog, "StandardUserSystemClock::GetCurrentTime (host clock)\n");
  // A null result pointer skips the store, and the call still returns 0.
  if (ctx->x[0]) {
    int64_t now = host_time();
    memcpy(guest_ptr(ctx->x[0]), &now, 8);
  }
  ctx->x[0] = 0;
}

}  // namespace

bool to_calendar(int64_t posix, bool local, uint8_t out[TIME_CALENDAR_SIZE]) {
  // Clearing first supplies the zero at byte 7 and the zeros after the three zone letters.
  memset(out, 0, TIME_CALENDAR_SIZE);
  time_t t = time_t(posix);
  struct tm tm_utc, tm_loc;
  if (!gmtime_r(&t, &tm_utc)) return false;
  const struct tm *tm = &tm_utc;
  int32_t offset = 0;
  if (local) {
    if (!localtime_r(&t, &tm_loc)) return false;
    tm = &tm_loc;
    // timegm may rewrite the struct it is given, so it works on copies: tm_loc is still read
    // below. With local 14:00 against 12:00 UTC the difference is 7200.
    struct tm a = tm_loc, b = tm_utc;
    offset = int32_t(timegm(&a) - timegm(&b));
  }
  int16_t year = int16_t(tm->tm_year + 1900);
  memcpy(out, &year, 2);
  out[2] = uint8_t(tm->tm_mon + 1);
  out[3] = uint8_t(tm->tm_mday);
  out[4] = uint8_t(tm->tm_hour);
  out[5] = uint8_t(tm->tm_min);
  out[6] = uint8_t(tm->tm_sec);
  // Both count from 0: Sunday is 0 and January 1 is 0.
  uint32_t wday = uint32_t(tm->tm_wday), yday = uint32_t(tm->tm_yday);
  memcpy(out + 8, &wday, 4);
  memcpy(out + 12, &yday, 4);
  memcpy(out + 16, local ? "LCL" : "UTC", 3);
  // tm_isdst is negative when the host does not know, which counts as no daylight saving.
  uint32_t dst = local && tm->tm_isdst > 0 ? 1 : 0;
  memcpy(out + 24, &dst, 4);
  memcpy(out + 28, &offset, 4);
  return true;
}

// mktime normalises fields out of range, so April 31 becomes May 1, and returns -1 when it cannot
// represent the time.
int64_t time_from_local(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm));
}

void time_fill_shared_memory(uint8_t *base) {
  int64_t up = uptime_seconds();
  int64_t base_time = host_time() - up;
  uint8_t id[16];
  clock_source_id(id);
  // Only the first 208 bytes are cleared, and this must come before the stores below.
  memset(base, 0, 208);
  memcpy(base + 16, id, 16);
  // Two equal 32-byte records, at 64 and 136, each laid out like the context of system clock
  // command 2: offset, uptime, source id.
  put64(base + 64, base_time);
  put64(base + 72, up);
  memcpy(base + 80, id, 16);
  put64(base + 136, base_time);
  put64(base + 144, up);
  memcpy(base + 152, id, 16);
}

IPC_SERVICE("time:u", static_service_handler);
IPC_SERVICE("time:a", static_service_handler);
IPC_SERVICE("time:s", static_service_handler);
HLE_IMPL("_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", time_std_user_now);
