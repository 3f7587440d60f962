// The controller service's "IAppletResource": the hid shared memory the game
// asks for, made on the first request and kept until a reboot (nothing is
// ever written into it).
#pragma once

#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"

enum : uint32_t { HID_SHMEM_SIZE = 0x40000 };

// Command 0 hands out the hid shared memory, the same object on every request
// until a reboot.
void applet_resource(service_object *svc, const ipc_request *req, ipc_response *resp);

extern kshared_memory *g_hid_shmem;
extern uint32_t g_hid_shmem_handle;
// Reset hook: the shared memory went with the kernel.
void hid_reset(void);
