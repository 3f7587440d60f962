// "nifm:u": the network, which is never connected unless a test says so.
#include <cstdlib>

#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

// Answers network queries as if offline: nifm_handler returns IGeneralService, which returns
// IRequest objects, and command 1 of those gives the connection result. request_result reads the
// environment at each such call, so the outcome is not cached.
RT_LOG_DEFINE(nlog, "[nifm] ");

namespace {

enum : uint32_t { NIFM_RESULT_NOT_CONNECTED = 0x2586E };

uint32_t request_result() {
  const char *v = getenv("CORVHOST_NIFM_ERROR");
  if (!v || !*v) return NIFM_RESULT_NOT_CONNECTED;
  // Base 0 accepts decimal, 0x-prefixed hex and leading-zero octal; text with no number gives 0,
  // the same as setting 0.
  return uint32_t(strtoul(v, nullptr, 0));
}

void request_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      ipc_reply_u32(resp, 1);
      return;
    case 1:
      resp->result = request_result();
      return;
    case 2:
      // Two calls, so the reply carries two events.
      ipc_reply_event(resp, true);
      ipc_reply_event(resp, true);
      return;
    case 4:
      return;
    default:
      nlog("IRequest cmd %u (ok)\n", req->command);
  }
}

void general_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 1:
    case 18:
      ipc_reply_u32(resp, 0);
      return;
    case 4:
      ipc_return_object(resp, service_new("IRequest", request_handler, nullptr));
      return;
    default:
      nlog("IGeneralService cmd %u (ok)\n", req->command);
  }
}

void nifm_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  if (req->command == 5) {
    ipc_return_object(resp, service_new("IGeneralService", general_handler, nullptr));
    return;
  }
  nlog("nifm:u cmd %u (ok)\n", req->command);
}

}  // namespace

IPC_SERVICE("nifm:u", nifm_handler);
