// "hid": the applet resource, style sets and the vibration commands.
#include "hle/input/hle_hid.h"

#include <cstring>

#include "hle/input/input_rumble.h"
#include "core/loader/hle_registry.h"

namespace {

// Handle and value lists of a vibration batch: the send buffer at `index`
// when it is non-empty, else the pointer buffer there when non-empty, else
// either as given.
bool list_buffer(const ipc_request *req, int index, ipc_buffer *out) {
  const bool a = req->a_count > index, x = req->x_count > index;
  if (a && req->a[index].size) return *out = req->a[index], true;
  if (x && req->x[index].size) return *out = req->x[index], true;
  // A buffer that is present but empty still counts as found, so a batch with no entries succeeds;
  // the lookup fails only when neither kind exists at the index.
  if (a) return *out = req->a[index], true;
  if (x) return *out = req->x[index], true;
  *out = {};
  return false;
}

// Checks both lists in full before sending, so a rejected batch sends no value at all. Handles
// take 4 bytes and values 16: 12 bytes of handles need 48 bytes of values, giving 3 pairs, and the
// 256-byte cap allows 64.
void send_batch(const ipc_request *req, ipc_response *resp) {
  ipc_buffer handles, values;
  if (!list_buffer(req, 0, &handles) || !list_buffer(req, 1, &values) || handles.size % 4 || handles.size > 256 ||
      values.size % 16 || handles.size / 4 != values.size / 16) {
    resp->result = HID_RESULT_BAD_INPUT;
    return;
  }
  for (uint64_t i = 0; i < handles.size / 4; i++) {
    uint32_t h;
    vibration_value v;
    // Copied into locals because a guest address need not be aligned for either type.
    memcpy(&h, guest_ptr(handles.addr + 4 * i), 4);
    memcpy(&v, guest_ptr(values.addr + 16 * i), 16);
    input_rumble_send(h, v);
  }
}

}  // namespace

// Commands 201, 202 and 204 check data_size before touching their arguments. A command without a
// case leaves resp as the caller set it up.
void hid_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      ipc_return_object(resp, service_new("IAppletResource", applet_resource, nullptr));
      return;
    case 40:
    case 106:
      ipc_reply_event(resp, false);
      return;
    case 101:
      ipc_reply_u32(resp, 31);  // every style
      return;
    case 121:
    case 129:
      ipc_reply_u64(resp, 0);
      return;
    case 200: {
      const uint32_t info[4] = {1, 0, 0, 0};
      ipc_reply_at(resp, 0, info, sizeof info);
      return;
    }
    case 201: {
      if (req->data_size < 32) {
        resp->result = HID_RESULT_BAD_INPUT;
        return;
      }
      vibration_value v;
      // The handle fills bytes 0 to 3 and the value starts at byte 4.
      ipc_arg_bytes(req, 4, &v, sizeof v);
      input_rumble_send(ipc_arg_u32(req, 0), v);
      return;
    }
    case 202: {
      if (req->data_size < 16) {
        resp->result = HID_RESULT_BAD_INPUT;
        return;
      }
      const vibration_value v = input_rumble_get(ipc_arg_u32(req, 0));
      ipc_reply_at(resp, 0, &v, sizeof v);
      return;
    }
    case 204:
      if (req->data_size < 1) {
        resp->result = HID_RESULT_BAD_INPUT;
        return;
      }
      // Only the lowest bit counts: 1 and 3 permit, 0 and 2 do not.
      input_rumble_permit(req->data[0] & 1u);
      return;
    case 205:
      ipc_reply_u8(resp, input_rumble_permitted() ? 1 : 0);
      return;
    case 206:
      send_batch(req, resp);
      return;
    case 211:
      // The size test comes first, so a request too short to hold a handle answers 0 instead of an
      // error.
      ipc_reply_u8(resp, req->data_size >= 4 && input_vibration_device(ipc_arg_u32(req, 0)) >= 0 ? 1 : 0);
      return;
    default:
      return;
  }
}

IPC_SERVICE("hid", hid_handler);
