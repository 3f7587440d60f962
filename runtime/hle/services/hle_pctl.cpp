// "pctl", "pctl:s", "pctl:a", "pctl:r": parental controls, never restricting.
#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

// Opens an IParentalControlService object on command 0 or 1 and answers its queries with zeros.
// One handler serves the four service names.
RT_LOG_DEFINE(plog, "[pctl] ");

namespace {

void control_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 1:
      return;
    case 1018:
    case 1031:
    case 1035:
      ipc_reply_u8(resp, 0);
      return;
    case 1032:
      ipc_reply_u32(resp, 0);
      return;
    // Commands without a case still get 16 zero bytes.
    default:
      plog("IParentalControlService cmd %u (ok)\n", req->command);
      ipc_reply_zeros(resp, 16);
  }
}

void pctl_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  // For other commands the response is left as it came, without a log line.
  if (req->command == 0 || req->command == 1)
    ipc_return_object(resp, service_new("IParentalControlService", control_handler, nullptr));
}

}  // namespace

IPC_SERVICE("pctl", pctl_handler);
IPC_SERVICE("pctl:s", pctl_handler);
IPC_SERVICE("pctl:a", pctl_handler);
IPC_SERVICE("pctl:r", pctl_handler);
