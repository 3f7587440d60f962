// "prepo:u": play reports, taken and dropped.
#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(slog, "[svc] ");

namespace {

void prepo_handler(service_object *, const ipc_request *req, ipc_response *) {
  if (req->command >= 10100 && req->command <= 10107) return;
  slog("prepo:u cmd %u (ok)\n", req->command);
}

}  // namespace

IPC_SERVICE("prepo:u", prepo_handler);
