// "ldn:u": local wireless, never available.
#include <cstdlib>

#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

// Serves a local-wireless interface whose only changing state is one byte per communication
// object: ldn_handler allocates it, commands 400 and 401 of comm_handler set and clear it, and
// command 0 reports it.
RT_LOG_DEFINE(llog, "[ldn] ");

namespace {

void comm_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  uint8_t *state = static_cast<uint8_t *>(svc->state);
  switch (req->command) {
    case 0:
      ipc_reply_u32(resp, *state);
      return;
    case 100:
      ipc_reply_event(resp, true);
      return;
    case 102:
      ipc_reply_zeros(resp, 4);
      return;
    case 400:
      *state = 1;
      return;
    case 401:
      *state = 0;
      return;
    default:
      llog("IUserLocalCommunicationService cmd %u (ok, no wireless)\n", req->command);
  }
}

void ldn_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  if (req->command == 0) {
    // calloc starts the byte at 0, and each object gets its own, so one object cannot change
    // another's answer.
    uint8_t *state = static_cast<uint8_t *>(calloc(1, 1));
    ipc_return_object(resp, service_new("IUserLocalCommunicationService", comm_handler, state));
    return;
  }
  llog("ldn:u cmd %u (ok)\n", req->command);
}

}  // namespace

IPC_SERVICE("ldn:u", ldn_handler);
