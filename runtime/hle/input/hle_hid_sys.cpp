// "hid:sys": every command succeeds with 16 zero bytes.
#include "hle/input/hle_hid.h"

void hid_sys_handler(service_object *, const ipc_request *, ipc_response *resp) { ipc_reply_zeros(resp, 16); }

IPC_SERVICE("hid:sys", hid_sys_handler);
