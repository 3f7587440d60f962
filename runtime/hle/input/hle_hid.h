// The controller services: "hid" with its "IAppletResource" object,
// "hid:sys", and the vibration commands that feed the rumble. Input reaches
// the game only through the pad-state functions (hle_hid_npad): the hid
// shared memory the game asks for is created, but nothing is written into it.
#pragma once

#include "hle/input/hle_hid_applet.h"
#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"

enum : uint32_t {
  // A request with less input than its command reads, or inconsistent lists.
  HID_RESULT_BAD_INPUT = 0xD401,
};

void hid_handler(service_object *svc, const ipc_request *req, ipc_response *resp);
void hid_sys_handler(service_object *svc, const ipc_request *req, ipc_response *resp);
