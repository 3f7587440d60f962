// "aoc:u": add-on content, of which there is none.
#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(slog, "[svc] ");

namespace {

void aoc_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 2:
    case 3:
      ipc_reply_u32(resp, 0);
      return;
    case 5:
      // The program identifier + 0x1000.
      ipc_reply_u64(resp, 0x0100A7710B3E3000ull);
      return;
    case 8:
      ipc_reply_event(resp, false);
      return;
    default:
      slog("%s cmd %u (ok)\n", svc->name, req->command);
      ipc_reply_zeros(resp, 16);
  }
}

}  // namespace

IPC_SERVICE("aoc:u", aoc_handler);
