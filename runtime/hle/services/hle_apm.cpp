// "apm": performance questions, answered for a docked console.
#include "core/ipc/ipc.h"

namespace {

// Answers two apm commands: 0 hands out a session object whose command 1 returns a fixed 32-bit
// value, and 1 returns the constant 1.
void session_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  if (req->command == 1) ipc_reply_u32(resp, 0x92220008u);
}

void apm_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  if (req->command == 0)
    ipc_return_object(resp, service_new("apm:ISession", session_handler, nullptr));
  else if (req->command == 1)
    ipc_reply_u32(resp, 1);
}

}  // namespace

IPC_SERVICE("apm", apm_handler);
