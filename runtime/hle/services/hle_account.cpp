// "acc:u0": the one fixed user who plays on the host.
#include <cstring>

#include "hle/services/hle_account.h"
#include "core/ipc/ipc.h"
#include "platform/rt_log.h"

// Answers account queries from constants, so the user ids handed out here are the same 16 bytes.
// acc_handler dispatches the service's commands and creates the two kinds of sub-object, which
// carry no state and can be requested repeatedly. acc_user_id is the single source of the id: the
// profile record, the existence check and the user lists all build on it, so a change there
// reaches them together.
RT_LOG_DEFINE(alog, "[acc] ");

void acc_user_id(uint8_t out[16]) {
  // Exactly eight characters are copied, without the terminator; the low half follows at offset 8.
  memcpy(out, "CorvHost", 8);
  const uint64_t low = 0x0100000000000001ull;
  memcpy(out + 8, &low, 8);
}

void acc_profile_base(uint8_t out[ACC_PROFILE_BASE_SIZE]) {
  memset(out, 0, ACC_PROFILE_BASE_SIZE);
  acc_user_id(out);
  const uint64_t edited = 1600000000ull;
  memcpy(out + 16, &edited, 8);
  // The four letters land at bytes 24 to 27; the memset above supplies the terminator and the
  // zeros up to byte 55.
  memcpy(out + 24, ACC_NICKNAME, 4);
}

namespace {

void zero_out_buffer(const ipc_request *req, ipc_buffer *buf) {
  // A request without an output buffer, or with an empty one, writes nothing.
  if (ipc_out_buffer(req, buf) && buf->size) memset(guest_ptr(buf->addr), 0, buf->size);
}

void profile_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  uint8_t base[ACC_PROFILE_BASE_SIZE];
  switch (req->command) {
    case 0:
    case 1: {
      if (req->command == 0) {
        ipc_buffer user_data;
        zero_out_buffer(req, &user_data);
      }
      acc_profile_base(base);
      ipc_reply_at(resp, 0, base, sizeof base);
      return;
    }
    case 10:
    case 11:
      ipc_reply_u32(resp, 0);
      return;
    default:
      alog("IProfile cmd %u (ok)\n", req->command);
  }
}

void manager_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      return;
    case 1:
      ipc_reply_u64(resp, 0x5823623425daacdeull);
      return;
    default:
      alog("IManagerForApplication cmd %u (ok)\n", req->command);
      ipc_reply_zeros(resp, 16);
  }
}

void acc_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  uint8_t uid[16];
  acc_user_id(uid);
  switch (req->command) {
    case 0:
      ipc_reply_u32(resp, 1);
      return;
    case 1: {
      uint8_t arg[16];
      ipc_arg_bytes(req, 0, arg, 16);
      ipc_reply_u8(resp, memcmp(arg, uid, 16) == 0 ? 1 : 0);
      return;
    }
    case 2:
    case 3:
    case 141: {
      ipc_buffer out;
      // Clearing first means a 48-byte list holds the one id followed by 32 zero bytes, with no
      // stale entries.
      zero_out_buffer(req, &out);
      if (out.size >= 16) memcpy(guest_ptr(out.addr), uid, 16);
      return;
    }
    case 4:
    case 51:
      ipc_reply_at(resp, 0, uid, 16);
      return;
    case 5:
      ipc_return_object(resp, service_new("IProfile", profile_handler, nullptr));
      return;
    case 50:
    case 150:
      ipc_reply_u8(resp, 0);
      return;
    case 100:
    case 140:
      return;
    case 101:
      ipc_return_object(resp, service_new("IManagerForApplication", manager_handler, nullptr));
      return;
    default:
      alog("acc:u0 cmd %u (ok)\n", req->command);
      ipc_reply_zeros(resp, 16);
  }
}

}  // namespace

IPC_SERVICE("acc:u0", acc_handler);
