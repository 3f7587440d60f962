// "lm" and its logger: the game's log lines land in our log.
#include "hle/services/hle_lm.h"

#include <cstring>

#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

// Turns the game's log packets into host log lines: lm_handler returns a logger object, whose
// command 0 passes the input buffer to lm_join_packet and prints the joined text.
RT_LOG_DEFINE(lmlog, "[lm] ");

bool lm_join_packet(const uint8_t *packet, size_t size, char *line) {
  line[0] = 0;
  // Fields start at byte 24 and each needs a kind and a length byte, hence 26.
  if (size < 26) return false;
  size_t len = 0;
  bool first = true;
  auto append = [&](const void *p, size_t n) {
    // Text is cut at the line limit: with 1020 bytes stored, a 10-byte field adds 3 and append
    // returns false, which ends the walk.
    size_t fit = LM_LINE_MAX - len < n ? LM_LINE_MAX - len : n;
    memcpy(line + len, p, fit);
    len += fit;
    line[len] = 0;
    return fit == n;
  };
  for (size_t p = 24; p + 2 <= size;) {
    uint8_t kind = packet[p], n = packet[p + 1];
    // A field running past the packet ends the walk; earlier fields are kept.
    if (p + 2 + n > size) break;
    if (kind == 2 || (kind >= 4 && kind <= 7)) {
      if (!first && !append(" | ", 3)) break;
      first = false;
      if (!append(packet + p + 2, n)) break;
    }
    p += 2 + size_t{n};
  }
  // A field may carry its own NUL: the line ends there.
  line[strnlen(line, len)] = 0;
  return true;
}

namespace {

void logger_handler(service_object *, const ipc_request *req, ipc_response *) {
  if (req->command != 0) return;
  ipc_buffer in;
  if (!ipc_in_buffer(req, &in) || !in.size) return;
  char line[LM_LINE_MAX + 1];
  if (lm_join_packet(static_cast<const uint8_t *>(guest_ptr(in.addr)), in.size, line)) lmlog("%s\n", line);
}

void lm_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  if (req->command == 0) ipc_return_object(resp, service_new("lm:ILogger", logger_handler, nullptr));
}

}  // namespace

IPC_SERVICE("lm", lm_handler);
