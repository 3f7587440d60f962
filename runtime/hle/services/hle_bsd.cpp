// "bsd:u": sockets, of which none can be opened.
#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

// Answers socket requests with fixed replies; commands 2 and 3 return -1, so the game gets no
// descriptor from them.
RT_LOG_DEFINE(blog, "[bsd] ");

namespace {

void bsd_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      ipc_reply_u32(resp, 0);
      return;
    case 1:
      return;
    case 2:
    case 3: {
      // 0xFFFFFFFF reads as -1 in a signed word; the second word accompanies it.
      const uint32_t r[2] = {0xFFFFFFFFu, 100};
      ipc_reply_at(resp, 0, r, sizeof r);
      return;
    }
    case 9:
      ipc_reply_u64(resp, 1);
      return;
    default:
      blog("bsd:u cmd %u (ok)\n", req->command);
  }
}

}  // namespace

IPC_SERVICE("bsd:u", bsd_handler);
