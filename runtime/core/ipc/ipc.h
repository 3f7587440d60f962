// IPC: the game's service sessions and the host handlers behind them. The
// service table `services` (a linker section), service objects, sessions and
// domains, the service manager "sm:" with its access check against main.npdm,
// and the handling of SendSyncRequest over the thread's message buffer.
#pragma once

#include <cstdint>

#include "cpu.h"
#include "ipc_msg.h"

struct service_object;
typedef void (*service_handler)(service_object *svc, const ipc_request *req, ipc_response *resp);
typedef void (*service_close_fn)(service_object *svc);

struct service_object {
  char *name;  // private copy
  service_handler handler;
  void *state;        // owned by the handler
  int32_t use_count;  // sessions and domain slots that refer to it
  service_close_fn close;  // called when the use count drops to 0; may be null
};

struct service_entry {
  const char *name;
  service_handler handler;
};

// Console result codes of this layer beyond the kernel's.
enum : uint32_t {
  // A domain whose 255 object ids are all in use cannot take another object
  // (the kernel's "out of memory": module 1, description 104).
  IPC_RESULT_DOMAIN_FULL = 0xD001,
};

// IPC_SERVICE("lm", lm_handler);  at file scope.
#define IPC_SERVICE_CAT2_(a, b) a##b
#define IPC_SERVICE_CAT_(a, b) IPC_SERVICE_CAT2_(a, b)
#define IPC_SERVICE(svc_name, handler)                                                       \
  __attribute__((used, section("services"), aligned(8), no_sanitize("address")))             \
  static const service_entry IPC_SERVICE_CAT_(ipc_service_rec_, __COUNTER__) = {svc_name, handler}

// A new object (use count 0, no close function); hand it to the game with
// ipc_return_object.
service_object *service_new(const char *name, service_handler handler, void *state);
// Appends the object to the response's returned objects; returns its index,
// or -1 (logged) when the response already holds 8.
int ipc_return_object(ipc_response *resp, service_object *obj);
// A new object for a registered name, or one served by the logging stub.
// For tools: a C name.
extern "C" service_object *service_lookup(const char *name);
// The handler registered for a name, or null.
service_handler service_handler_for(const char *name);
// A session handle for "sm:"; 0 (logged) for any other port.
uint32_t ipc_connect_named_port(const char *name);
// A session on the object (use count + 1) and its handle.
uint32_t session_new(service_object *obj);
// SendSyncRequest on the 256-byte message buffer at the context's TPIDRRO.
uint32_t ipc_handle_request(guest_context *ctx, uint32_t handle);
// The same over a message buffer of `size` bytes at TPIDRRO (the user buffer
// of SendSyncRequestWithUserBuffer, which the caller points TPIDRRO at).
uint32_t ipc_handle_request_sized(guest_context *ctx, uint32_t handle, uint64_t size);
// Reads the access list from the program description; an unreadable or
// malformed file leaves it empty, which allows every service.
void ipc_set_service_access(const char *npdm_path);

// The access list: client service names, NUL-separated.
extern char g_sac[IPC_SAC_MAX + 2];
extern uint32_t g_sac_len;

// Helpers for handlers.
// The input buffer: the first A buffer of non-zero size, else the first X
// buffer of non-zero size, else the first A or X buffer; false when none.
bool ipc_in_buffer(const ipc_request *req, ipc_buffer *out);
// The output buffer: the same rule with B and C.
bool ipc_out_buffer(const ipc_request *req, ipc_buffer *out);
// Arguments: bytes past the request's data read as 0.
uint32_t ipc_arg_u32(const ipc_request *req, uint32_t off);
uint64_t ipc_arg_u64(const ipc_request *req, uint32_t off);
void ipc_arg_bytes(const ipc_request *req, uint32_t off, void *dst, uint32_t n);
// Writes raw output at `off` and raises the raw output size to cover it.
void ipc_reply_at(ipc_response *resp, uint32_t off, const void *p, uint32_t n);
void ipc_reply_u8(ipc_response *resp, uint8_t v);
void ipc_reply_u32(ipc_response *resp, uint32_t v);
void ipc_reply_u64(ipc_response *resp, uint64_t v);
// Raises the raw output size to at least n bytes (the output starts zeroed).
void ipc_reply_zeros(ipc_response *resp, uint32_t n);
void ipc_reply_copy_handle(ipc_response *resp, uint32_t handle);
// A new kernel event, set at once when `signalled`; its readable handle is
// appended to the copy handles.
void ipc_reply_event(ipc_response *resp, bool signalled);
