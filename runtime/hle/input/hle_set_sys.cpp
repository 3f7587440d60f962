// "set:sys": the firmware version the game is told about.
#include <cstring>

#include "hle/input/hle_set.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(syslog_, "[set:sys] ")

void set_firmware_record(uint8_t out[SET_FIRMWARE_RECORD]) {
  memset(out, 0, SET_FIRMWARE_RECORD);
  const uint8_t head[6] = {8, 1, 0, 0, 8, 1};  // 8.1.0, revision 8.1
  memcpy(out, head, sizeof head);
  memcpy(out + 0x68, "8.1.0", 6);
  memcpy(out + 0x80, "8.1.0-1.0", 10);
}

void set_sys_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 3:
    case 4: {
      uint8_t rec[SET_FIRMWARE_RECORD];
      set_firmware_record(rec);
      ipc_buffer out;
      // A buffer shorter than the record gets what fits, never more.
      if (ipc_out_buffer(req, &out) && out.size)
        memcpy(guest_ptr(out.addr), rec, out.size < sizeof rec ? size_t(out.size) : sizeof rec);
      return;
    }
    case 23:
      ipc_reply_u32(resp, 1);  // colour set
      return;
    default:
      syslog_("cmd %u (ok)\n", req->command);
      ipc_reply_zeros(resp, 16);
  }
}

IPC_SERVICE("set:sys", set_sys_handler);
