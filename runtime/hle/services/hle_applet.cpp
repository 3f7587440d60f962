// "appletOE": the applet manager as an application sees it on a docked
// console in focus, with one message queue, the preselected-user launch
// parameter and the exit request.
#include "hle/services/hle_applet.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hle/services/hle_account.h"
#include "core/loader/hle_registry.h"
#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

// Serves the applet manager as a tree of objects: applet_oe_handler returns a proxy, the proxy's
// table maps command numbers to sub-services, and their handlers switch on their own commands.
// State outside the objects is the message queue with its event and the one-shot launch-parameter
// flag; am_reset returns both to their starting values. The first appletOE request creates the
// event and queues one message, so the event exists before a game can reach ICommonStateGetter
// through the proxy. Launch data travels through IStorage to IStorageAccessor, which share one
// heap block.
RT_LOG_DEFINE(amlog, "[am] ");

uint32_t msg_queue[AM_QUEUE_MAX];
int msg_count;
kevent *msg_event;
uint32_t msg_event_w;
uint32_t msg_event_r;
// True once the preselected user has been handed out; later requests are refused until am_reset
// clears it.
static std::atomic<bool> preselected_popped{false};

void am_reset(void) {
  memset(msg_queue, 0, sizeof msg_queue);
  msg_count = 0;
  // Null makes applet_oe_handler build a new event pair and queue the focus message again on the
  // next request.
  msg_event = nullptr;
  msg_event_w = 0;
  msg_event_r = 0;
  preselected_popped.store(false);
}
RT_RESET_HOOK(am_reset, RESET_AM);

void am_preselected_user_param(uint8_t out[AM_LAUNCH_PARAM_SIZE]) {
  memset(out, 0, AM_LAUNCH_PARAM_SIZE);
  const uint32_t head[2] = {0xC79497CAu, 1};
  memcpy(out, head, sizeof head);
  // The id fills bytes 8 to 23, behind the two header words; the remaining 112 bytes stay zero.
  acc_user_id(out + 8);
}

namespace {

void unhandled(const service_object *svc, const ipc_request *req) {
  amlog("%s cmd %u (unhandled, ok)\n", svc->name, req->command);
}

void quiet_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  amlog("%s cmd %u (ok)\n", svc->name, req->command);
  ipc_reply_zeros(resp, 16);
}

// Width comes from the environment; unset, empty, non-numeric, zero and negative values fall back
// to 1920, so "1280" gives 1280 and "abc" gives 1920.
int display_width() {
  const char *w = getenv("CORVHOST_DISPLAY_W");
  if (!w || !*w) return 1920;
  int v = atoi(w);
  return v > 0 ? v : 1920;
}

void common_state_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      ipc_reply_copy_handle(resp, msg_event_r);
      return;
    case 1:
      // The lock keeps the queue, its count and the event's signalled flag in step with each
      // other.
      pthread_mutex_lock(&g_klock);
      if (msg_count == 0) {
        resp->result = AM_RESULT_NO_MESSAGE;
      } else {
        ipc_reply_u32(resp, msg_queue[0]);
        // The oldest message leaves from the front: with a count of 3, two entries move down one
        // slot.
        memmove(msg_queue, msg_queue + 1, sizeof msg_queue[0] * size_t(msg_count - 1));
        msg_count--;
        // The event stays signalled while messages remain, so it is cleared only when the last one
        // is taken.
        if (msg_count == 0 && msg_event) msg_event->signalled = 0;
      }
      pthread_mutex_unlock(&g_klock);
      return;
    case 5:
    case 9:
      ipc_reply_u8(resp, 1);
      return;
    case 6:
      ipc_reply_u32(resp, 1);
      return;
    case 8:
      ipc_reply_u8(resp, 0);
      return;
    case 13:
    case 61:
      ipc_reply_event(resp, false);
      return;
    case 60: {
      const uint32_t size[2] = {uint32_t(display_width()), 1080};
      ipc_reply_at(resp, 0, size, sizeof size);
      amlog("GetDefaultDisplayResolution -> %dx1080\n", display_width());
      return;
    }
    case 66:
    case 900:
      return;
    default:
      unhandled(svc, req);
  }
}

void self_controller_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      amlog("application requested exit\n");
      // Ends the whole host process at once; _exit runs no atexit handlers or static destructors.
      _exit(0);
    case 1:
    case 12:
    case 13:
    case 14:
    case 16:
    case 62:
      return;
    case 9:
    case 91:
      ipc_reply_event(resp, false);
      return;
    case 40:
      ipc_reply_u64(resp, 1);
      return;
    case 69:
      ipc_reply_u8(resp, 0);
      return;
    default:
      unhandled(svc, req);
  }
}

void window_controller_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 1:
      ipc_reply_u64(resp, 0x1234);
      return;
    case 10:
      return;
    default:
      unhandled(svc, req);
  }
}

// The bytes an IStorage and its accessors share.
struct storage_data {
  // Allocated by app_functions_handler; the storage and the accessors opened from it hold the same
  // storage_data pointer.
  uint8_t *bytes;
  uint64_t size;
};

void storage_accessor_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  storage_data *d = static_cast<storage_data *>(svc->state);
  switch (req->command) {
    case 0:
      ipc_reply_u64(resp, d->size);
      return;
    case 10:
    case 11: {
      uint64_t off = ipc_arg_u64(req, 0);
      ipc_buffer buf;
      bool have = req->command == 10 ? ipc_in_buffer(req, &buf) : ipc_out_buffer(req, &buf);
      // Checked before the subtraction below, which would wrap for a larger offset; an offset
      // equal to the size passes and copies nothing.
      if (off > d->size) {
        RT_LOG_CAPPED(10, amlog, "IStorageAccessor cmd %u: offset %llu beyond the %llu-byte data\n",
                      req->command, (unsigned long long)off, (unsigned long long)d->size);
        resp->result = AM_RESULT_OUT_OF_BOUNDS;
        return;
      }
      if (!have) return;
      // Copies are cut to what is left: with 136 bytes of data, offset 130 and a 16-byte buffer, 6
      // bytes move.
      uint64_t n = buf.size < d->size - off ? buf.size : d->size - off;
      if (req->command == 10)
        memcpy(d->bytes + off, guest_ptr(buf.addr), n);
      else
        memcpy(guest_ptr(buf.addr), d->bytes + off, n);
      return;
    }
    default:
      amlog("IStorageAccessor cmd %u (ok)\n", req->command);
  }
}

void storage_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  if (req->command == 0) {
    ipc_return_object(resp, service_new("IStorageAccessor", storage_accessor_handler, svc->state));
    return;
  }
  amlog("IStorage cmd %u (ok)\n", req->command);
}

void app_functions_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 1: {
      uint32_t kind = ipc_arg_u32(req, 0);
      // The kind is tested first, so asking for another kind does not use up the flag; exchange
      // then lets exactly one caller through, even when two ask at once.
      if (kind != AM_LAUNCH_PRESELECTED_USER || preselected_popped.exchange(true)) {
        resp->result = AM_RESULT_NO_LAUNCH_PARAM;
        return;
      }
      storage_data *d = static_cast<storage_data *>(calloc(1, sizeof(storage_data)));
      d->bytes = static_cast<uint8_t *>(calloc(1, AM_LAUNCH_PARAM_SIZE));
      d->size = AM_LAUNCH_PARAM_SIZE;
      am_preselected_user_param(d->bytes);
      ipc_return_object(resp, service_new("IStorage", storage_handler, d));
      return;
    }
    case 20:
      ipc_reply_u64(resp, 0);
      return;
    case 21: {
      char code[8] = {};
      // The reply is a fixed eight-byte field: strncpy pads short codes with zeros, and an
      // eight-character code fills it with no terminator.
      strncpy(code, settings_language(), sizeof code);
      ipc_reply_at(resp, 0, code, sizeof code);
      return;
    }
    case 23: {
      char version[16] = "1.0.0";
      ipc_reply_at(resp, 0, version, sizeof version);
      return;
    }
    case 40:
      ipc_reply_u8(resp, 0);
      return;
    case 111:
      ipc_reply_u32(resp, 0);
      return;
    case 130:
    case 140:
      ipc_reply_event(resp, false);
      return;
    default:
      unhandled(svc, req);
  }
}

void proxy_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  struct sub {
    uint32_t cmd;
    const char *name;
    service_handler handler;
  };
  static const sub subs[] = {
      {0, "ICommonStateGetter", common_state_handler},
      {1, "ISelfController", self_controller_handler},
      {2, "IWindowController", window_controller_handler},
      {3, "IAudioController", quiet_handler},
      {4, "IDisplayController", quiet_handler},
      {10, "IProcessWindingController", quiet_handler},
      {11, "ILibraryAppletCreator", quiet_handler},
      {20, "IApplicationFunctions", app_functions_handler},
      {1000, "IDebugFunctions", quiet_handler},
  };
  for (const sub &s : subs) {
    if (s.cmd == req->command) {
      ipc_return_object(resp, service_new(s.name, s.handler, nullptr));
      return;
    }
  }
  unhandled(svc, req);
}

void applet_oe_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  if (!msg_event) {
    msg_event = kernel_create_event_pair(&msg_event_w, &msg_event_r);
    msg_queue[0] = AM_MSG_FOCUS_STATE_CHANGED;
    msg_count = 1;
    pthread_mutex_lock(&g_klock);
    // The message is queued before the signal, so a thread woken by the event finds it.
    kernel_signal(msg_event);
    pthread_mutex_unlock(&g_klock);
  }
  if (req->command == 0) {
    ipc_return_object(resp, service_new("IApplicationProxy", proxy_handler, nullptr));
    return;
  }
  unhandled(svc, req);
}

}  // namespace

IPC_SERVICE("appletOE", applet_oe_handler);
