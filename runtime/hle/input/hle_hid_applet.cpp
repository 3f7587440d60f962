// "IAppletResource": the hid shared memory, made on the first request.
#include "hle/input/hle_hid_applet.h"

#include <mutex>

#include "core/loader/hle_registry.h"

kshared_memory *g_hid_shmem = nullptr;
uint32_t g_hid_shmem_handle = 0;

namespace {
// Two guest threads asking at once still get one object.
std::mutex g_shmem_lock;
}  // namespace

void applet_resource(service_object *, const ipc_request *req, ipc_response *resp) {
  if (req->command != 0) return;
  std::lock_guard<std::mutex> hold(g_shmem_lock);
  if (!g_hid_shmem) g_hid_shmem = kernel_create_shared_memory(HID_SHMEM_SIZE, nullptr, &g_hid_shmem_handle);
  ipc_reply_copy_handle(resp, g_hid_shmem_handle);
}

void hid_reset(void) {
  std::lock_guard<std::mutex> hold(g_shmem_lock);
  g_hid_shmem = nullptr;
  g_hid_shmem_handle = 0;
}
RT_RESET_HOOK(hid_reset, RESET_HID);
