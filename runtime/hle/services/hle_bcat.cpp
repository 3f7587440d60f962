// "bcat:u": background delivery, with nothing delivered.
#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

// Answers background-delivery requests with zeros: command 0 returns an IBcatService object, and
// its commands, like the service's other ones, go to quiet_handler, which logs them and replies
// with 16 zero bytes.
RT_LOG_DEFINE(slog, "[svc] ");

namespace {

void quiet_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  slog("%s cmd %u (ok)\n", svc->name, req->command);
  ipc_reply_zeros(resp, 16);
}

void bcat_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  if (req->command == 0) {
    ipc_return_object(resp, service_new("IBcatService", quiet_handler, nullptr));
    return;
  }
  quiet_handler(svc, req, resp);
}

}  // namespace

IPC_SERVICE("bcat:u", bcat_handler);
