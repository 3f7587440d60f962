// "ssl": TLS contexts that never connect.
#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

// Hands out a context object on command 0. That context answers each command with 16 zero bytes
// and a log line, whatever was asked.
RT_LOG_DEFINE(slog, "[ssl] ");

namespace {

void context_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  slog("ISslContext cmd %u (ok, no TLS)\n", req->command);
  ipc_reply_zeros(resp, 16);
}

void ssl_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      ipc_return_object(resp, service_new("ISslContext", context_handler, nullptr));
      return;
    // Accepted silently, while commands without a case are logged.
    case 5:
      return;
    default:
      slog("cmd %u (ok)\n", req->command);
  }
}

}  // namespace

IPC_SERVICE("ssl", ssl_handler);
