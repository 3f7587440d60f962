// "nfp:user": figurine access with no reader attached.
#include <cstring>

#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

// Keeps up the figurine interface without a reader: nfp_handler returns IUser objects, and
// user_handler answers from g_nfp, one pair of flags shared by these objects. Commands 0 and 1 set
// both flags, 3 and 4 switch detection, and 19 and 20 report them.
RT_LOG_DEFINE(flog, "[nfp] ");

namespace {

enum : uint32_t { NFP_RESULT_UNSUPPORTED = 0x8073 };

struct nfp_state {
  uint8_t initialised;
  uint8_t detecting;
};
nfp_state g_nfp;

void user_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  uint32_t cmd = req->command;
  switch (cmd) {
    case 0:
      g_nfp = {1, 0};
      break;
    case 1:
      g_nfp = {0, 0};
      break;
    case 2: {
      ipc_buffer out;
      uint32_t count = 0;
      // One zeroed 8-byte entry is reported only when the buffer can hold it; otherwise the count
      // is 0.
      if (ipc_out_buffer(req, &out) && out.size >= 8) {
        memset(guest_ptr(out.addr), 0, 8);
        count = 1;
      }
      ipc_reply_u32(resp, count);
      break;
    }
    case 3:
      g_nfp.detecting = 1;
      break;
    case 4:
      g_nfp.detecting = 0;
      break;
    case 17:
    case 18:
    case 23:
      ipc_reply_event(resp, false);
      break;
    case 19:
      ipc_reply_u32(resp, g_nfp.initialised);
      // Returning here skips the trace line at the end.
      return;
    case 20:
      ipc_reply_u32(resp, g_nfp.detecting);
      return;
    case 21:
      ipc_reply_u32(resp, 0);
      break;
    case 22:
      ipc_reply_u32(resp, 216);
      break;
    default:
      // Of the numbers up to 24, those without a case, 5 to 16 and 24, are refused; higher ones
      // get zeros.
      if (cmd <= 24) {
        resp->result = NFP_RESULT_UNSUPPORTED;
      } else {
        flog("IUser cmd %u (ok)\n", cmd);
        ipc_reply_zeros(resp, 16);
      }
  }
  flog("IUser cmd %u -> %x\n", cmd, resp->result);
}

void nfp_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  if (req->command == 0) {
    ipc_return_object(resp, service_new("nfp:IUser", user_handler, nullptr));
    return;
  }
  flog("IUserManager cmd %u (ok)\n", req->command);
}

}  // namespace

IPC_SERVICE("nfp:user", nfp_handler);
