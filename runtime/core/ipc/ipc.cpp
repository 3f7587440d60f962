/*
 * Routes a guest's synchronous request to a host handler and writes the answer back into the same
 * message buffer. A handle leads to a session, and the session to a service object or, once
 * converted, to a table of objects picked by id. The object's handler fills a zeroed response, and
 * objects it returns become new sessions or new table ids. Use counts and tables change under
 * domain_lock, while g_klock covers handle lookup and event signalling. The access list has to be
 * loaded first, since an empty list allows every service.
 */
#include "ipc.h"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel_objects.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(ilog, "[ipc] ");
RT_LOG_DEFINE(smlog, "[sm] ");

// The linker supplies these bounds of the `services` section; being weak, they are null when
// nothing was registered, and service_handler_for then finds no entry.
extern "C" const service_entry __start_services[] __attribute__((weak));
extern "C" const service_entry __stop_services[] __attribute__((weak));

// The two spare bytes leave room for the last name's terminator, which can land at index
// IPC_SAC_MAX. A zero g_sac_len means no restriction.
char g_sac[IPC_SAC_MAX + 2];
uint32_t g_sac_len;

namespace {

// 256 objects; id 0 is never used, the converted session's own object is 1.
struct ipc_domain {
  std::array<service_object *, 256> objs;
};

// The one place a guest's object id becomes a table entry: nullptr for an id
// that names no entry. Should the bound ever be wrong, the process stops here
// rather than read the memory after the table, which a test could not see.
service_object **domain_slot(ipc_domain *dom, uint32_t id) {
  if (id == 0 || id >= dom->objs.size()) return nullptr;
  if (id >= dom->objs.size()) abort();
  return &dom->objs[id];
}

// Clones of a domain session exist so that several guest threads can send
// requests at once, and every request runs on its sender's thread: the
// domain tables and the use counts they share are changed under this lock.
// Handlers and close functions run outside it, and it is never taken
// together with g_klock.
pthread_mutex_t domain_lock = PTHREAD_MUTEX_INITIALIZER;

void stub_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  ilog("STUB %s cmd %u (in %u bytes, x%d a%d b%d c%d) -> ok\n", svc->name, req->command, req->data_size,
       req->x_count, req->a_count, req->b_count, req->c_count);
  ipc_reply_zeros(resp, 64);
}

void sm_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      return;
    case 1: {
      char name[9] = {};
      ipc_arg_bytes(req, 0, name, 8);
      if (!ipc_service_allowed(g_sac, g_sac_len, name)) {
        smlog("GetService %s: not in the game's service access list (NotAllowed)\n", name);
        resp->result = KRESULT_SERVICE_NOT_ALLOWED;
        return;
      }
      smlog("GetService %s\n", name);
      // The object still has use count 0 here; ipc_handle_request_sized gives it a session or a
      // domain id after this handler returns.
      ipc_return_object(resp, service_lookup(name));
      return;
    }
    default:
      smlog("unknown cmd %u\n", req->command);
  }
}

service_handler handler_or_stub(const char *name) {
  if (service_handler h = service_handler_for(name)) return h;
  ilog("no HLE implementation for service '%s', using logging stub\n", name);
  return stub_handler;
}

// Caller holds domain_lock; the lock is released on return.
void release_unlock(service_object *obj) {
  const bool last = --obj->use_count == 0;
  pthread_mutex_unlock(&domain_lock);
  if (last && obj->close) obj->close(obj);
}

void release(service_object *obj) {
  pthread_mutex_lock(&domain_lock);
  release_unlock(obj);
}

// Takes one use of the object for the new session. A clone passes the table it shares with its
// parent; null makes a plain session.
ksession *session_object(service_object *obj, ipc_domain *domain) {
  ksession *s = static_cast<ksession *>(calloc(1, sizeof(ksession)));
  s->kind = KOBJ_SESSION;
  s->service = obj;
  s->domain = domain;
  pthread_mutex_lock(&domain_lock);
  obj->use_count++;
  pthread_mutex_unlock(&domain_lock);
  return s;
}

uint32_t peek_type(const uint8_t *msg, uint64_t size) {
  if (size < 2) return 0;
  return msg[0] | uint32_t{msg[1]} << 8;
}

void log_bad_magic(const service_object *svc, bool domain, const uint8_t *msg, uint64_t size) {
  char line[24 * 9 + 1];
  size_t n = 0;
  for (uint64_t i = 0; i < 24 && i * 4 + 4 <= size; i++) {
    uint32_t w;
    memcpy(&w, msg + i * 4, 4);
    n += snprintf(line + n, sizeof line - n, " %08x", w);
  }
  line[n] = 0;
  ilog("bad SFCI magic on %s (domain=%d):%s\n", svc->name, domain ? 1 : 0, line);
}

void write_reply(uint8_t *msg, uint64_t size, const ipc_response *resp, bool domain, const uint32_t *ids,
                 int nids) {
  size_t need = ipc_write_response(msg, size, resp, domain, ids, nids);
  if (need > size)
    RT_LOG_CAPPED(10, ilog, "reply of %zu bytes cut to the %llu-byte message buffer\n", need,
                  (unsigned long long)size);
}

}  // namespace

IPC_SERVICE("sm:", sm_handler);

service_handler service_handler_for(const char *name) {
  for (const service_entry *e = __start_services; e && e < __stop_services; e++)
    if (e->name && e->handler && strcmp(e->name, name) == 0) return e->handler;
  return nullptr;
}

// calloc leaves close null and the use count 0, so a service with state to free has to set close
// before handing the object over.
service_object *service_new(const char *name, service_handler handler, void *state) {
  service_object *obj = static_cast<service_object *>(calloc(1, sizeof(service_object)));
  obj->name = strdup(name);
  obj->handler = handler;
  obj->state = state;
  return obj;
}

int ipc_return_object(ipc_response *resp, service_object *obj) {
  if (resp->object_count >= int32_t{IPC_MAX_PER_KIND}) {
    RT_LOG_CAPPED(10, ilog, "more than %u objects in one reply: %s dropped\n", IPC_MAX_PER_KIND, obj->name);
    return -1;
  }
  resp->objects[resp->object_count] = obj;
  return resp->object_count++;
}

service_object *service_lookup(const char *name) { return service_new(name, handler_or_stub(name), nullptr); }

uint32_t session_new(service_object *obj) { return kernel_new_handle(session_object(obj, nullptr)); }

uint32_t ipc_connect_named_port(const char *name) {
  if (strcmp(name, "sm:") != 0) {
    ilog("ConnectToNamedPort('%s') unsupported\n", name);
    return 0;
  }
  return session_new(service_new("sm:", sm_handler, nullptr));
}

void ipc_set_service_access(const char *npdm_path) {
  // Clearing first means an early return below leaves the list empty. Neither the list nor the
  // static buffer is locked, so this belongs before guest threads start sending requests.
  g_sac_len = 0;
  g_sac[0] = 0;
  FILE *f = fopen(npdm_path, "rbe");
  if (!f) return;
  static uint8_t buf[16384];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  uint32_t len = 0;
  if (ipc_parse_service_access(buf, n, g_sac, &len)) g_sac_len = len;
}

uint32_t ipc_handle_request(guest_context *ctx, uint32_t handle) {
  return ipc_handle_request_sized(ctx, handle, IPC_TLS_MSG_SIZE);
}

uint32_t ipc_handle_request_sized(guest_context *ctx, uint32_t handle, uint64_t size) {
  // g_klock covers just the lookup and is dropped before domain_lock is taken, since the two must
  // not be held together.
  pthread_mutex_lock(&g_klock);
  kobject *o = handle_get(handle);
  pthread_mutex_unlock(&g_klock);
  if (!o || o->kind != KOBJ_SESSION) {
    ilog("SendSyncRequest on bad handle %x\n", handle);
    return KRESULT_INVALID_HANDLE;
  }
  ksession *session = static_cast<ksession *>(o);
  service_object *svc = static_cast<service_object *>(session->service);
  pthread_mutex_lock(&domain_lock);
  ipc_domain *dom = static_cast<ipc_domain *>(session->domain);
  pthread_mutex_unlock(&domain_lock);
  uint8_t *msg = static_cast<uint8_t *>(guest_ptr(ctx->tpidrro));

  uint32_t type = peek_type(msg, size);
  bool is_request = type == IPC_TYPE_REQUEST || type == IPC_TYPE_REQUEST_CTX;
  // Close and control messages are parsed without a domain header even on a converted session;
  // just requests carry one.
  bool domain = dom && is_request;
  // Each guest thread handles its own requests, so per-thread storage needs no lock. req.data
  // still points into the message buffer and holds the arguments only until write_reply overwrites
  // them.
  static thread_local ipc_request req;
  static thread_local ipc_response resp;
  ipc_parse_info info;
  ipc_parse_request(msg, size, domain, &req, &info);
  // Handlers rely on this: an untouched response means result 0, no handles and zeroed output.
  memset(&resp, 0, sizeof resp);
  if (info.past_end) RT_LOG_CAPPED(10, ilog, "message on %s runs past its %llu-byte buffer\n", svc->name,
                                   (unsigned long long)size);
  if (info.dropped)
    RT_LOG_ONCE(ilog, "message on %s carries more than %u of a kind: the rest are skipped\n", svc->name,
                IPC_MAX_PER_KIND);

  if (type == IPC_TYPE_CLOSE) {
    ilog("close session %s (handle %x)\n", svc->name, handle);
    // After conversion the session's use belongs to slot 1 of the table, so closing the handle
    // does not drop it.
    if (!dom) release(svc);
    return KRESULT_OK;
  }

  if (type == IPC_TYPE_CONTROL || type == IPC_TYPE_CONTROL_CTX) {
    ilog("control %u on %s (handle %x)\n", req.command, svc->name, handle);
    switch (req.command) {
      case 0:
        pthread_mutex_lock(&domain_lock);
        dom = static_cast<ipc_domain *>(session->domain);
        if (!dom) {
          dom = static_cast<ipc_domain *>(calloc(1, sizeof(ipc_domain)));
          session->domain = dom;
        }
        // The use the session held passes to slot 1 without an increment; a later domain close of
        // id 1 is what drops it.
        dom->objs[1] = svc;
        pthread_mutex_unlock(&domain_lock);
        ipc_reply_u32(&resp, 1);
        break;
      case 2:
      case 4:
        // The clone shares dom rather than copying it, so ids opened through one session work
        // through the other.
        resp.move_handles[resp.move_count++] = kernel_new_handle(session_object(svc, dom));
        break;
      case 3:
        ipc_reply_u32(&resp, 0x8000);
        break;
      default:
        ilog("control cmd %u\n", req.command);
    }
    write_reply(msg, size, &resp, false, nullptr, 0);
    return KRESULT_OK;
  }

  if (!is_request) {
    ilog("message type %u\n", type);
    write_reply(msg, size, &resp, false, nullptr, 0);
    return KRESULT_OK;
  }

  if (domain && info.domain_command == IPC_DOMAIN_CLOSE) {
    uint32_t id = req.domain_object_id;
    pthread_mutex_lock(&domain_lock);
    service_object **slot = domain_slot(dom, id);
    if (slot && *slot) {
      // The slot is emptied under the same lock as the count drops, so a second close of this id
      // finds nothing and still gets an OK reply. release_unlock gives up the lock itself.
      service_object *obj = *slot;
      *slot = nullptr;
      release_unlock(obj);
    } else {
      pthread_mutex_unlock(&domain_lock);
    }
    write_reply(msg, size, &resp, true, nullptr, 0);
    return KRESULT_OK;
  }

  if (info.sfci_magic != IPC_SFCI_MAGIC) log_bad_magic(svc, domain, msg, size);

  service_object *target = svc;
  if (domain) {
    uint32_t id = req.domain_object_id;
    pthread_mutex_lock(&domain_lock);
    service_object **slot = domain_slot(dom, id);
    // An id outside 1 to 255 or an empty slot ends the call with an error code and no reply
    // written.
    target = slot ? *slot : nullptr;
    pthread_mutex_unlock(&domain_lock);
    if (!target) {
      ilog("domain object %u missing\n", id);
      return KRESULT_INVALID_HANDLE;
    }
  }
  // Runs with neither lock held, so a slow or blocking handler does not stall requests on other
  // threads.
  target->handler(target, &req, &resp);

  uint32_t ids[IPC_MAX_PER_KIND];
  int nids = 0;
  int32_t nobj = resp.object_count < 0 ? 0 : resp.object_count;
  if (domain) {
    pthread_mutex_lock(&domain_lock);
    // Counting free ids first makes this all or nothing: with 2 free and 3 objects, none is placed
    // and the result becomes IPC_RESULT_DOMAIN_FULL. It also guarantees that the id search below
    // stops inside the table.
    int free_slots = 0;
    for (int i = 1; i < 256; i++) free_slots += dom->objs[i] == nullptr;
    if (free_slots < nobj) {
      RT_LOG_CAPPED(10, ilog, "domain of %s is full: %d objects not returned\n", svc->name, nobj);
      resp.result = IPC_RESULT_DOMAIN_FULL;
    } else {
      for (int32_t k = 0; k < nobj; k++) {
        uint32_t id = 1;
        while (dom->objs[id]) id++;
        dom->objs[id] = resp.objects[k];
        resp.objects[k]->use_count++;
        ids[nids++] = id;
      }
    }
    pthread_mutex_unlock(&domain_lock);
  } else {
    for (int32_t k = 0; k < nobj; k++) {
      if (resp.move_count >= int32_t{IPC_MAX_PER_KIND}) {
        RT_LOG_CAPPED(10, ilog, "no room for another move handle: %s dropped\n", resp.objects[k]->name);
        continue;
      }
      resp.move_handles[resp.move_count++] = session_new(resp.objects[k]);
    }
  }
  write_reply(msg, size, &resp, domain, ids, nids);
  return KRESULT_OK;
}

// A zero-size descriptor is used just when no sized one exists: A of size 0 with X of size 0x20
// gives X, but two empty ones give A and true, so callers must accept size 0.
bool ipc_in_buffer(const ipc_request *req, ipc_buffer *out) {
  if (req->a_count > 0 && req->a[0].size) return *out = req->a[0], true;
  if (req->x_count > 0 && req->x[0].size) return *out = req->x[0], true;
  if (req->a_count > 0) return *out = req->a[0], true;
  if (req->x_count > 0) return *out = req->x[0], true;
  *out = {};
  return false;
}

bool ipc_out_buffer(const ipc_request *req, ipc_buffer *out) {
  if (req->b_count > 0 && req->b[0].size) return *out = req->b[0], true;
  if (req->c_count > 0 && req->c[0].size) return *out = req->c[0], true;
  if (req->b_count > 0) return *out = req->b[0], true;
  if (req->c_count > 0) return *out = req->c[0], true;
  *out = {};
  return false;
}

void ipc_arg_bytes(const ipc_request *req, uint32_t off, void *dst, uint32_t n) {
  memset(dst, 0, n);
  if (off >= req->data_size) return;
  // Subtracting from data_size instead of adding to off avoids overflow. With 6 bytes of data, a
  // 4-byte read at offset 4 copies 2 and leaves the rest 0.
  uint32_t fit = req->data_size - off < n ? req->data_size - off : n;
  memcpy(dst, req->data + off, fit);
}

uint32_t ipc_arg_u32(const ipc_request *req, uint32_t off) {
  uint32_t v;
  ipc_arg_bytes(req, off, &v, 4);
  return v;
}

uint64_t ipc_arg_u64(const ipc_request *req, uint32_t off) {
  uint64_t v;
  ipc_arg_bytes(req, off, &v, 8);
  return v;
}

void ipc_reply_at(ipc_response *resp, uint32_t off, const void *p, uint32_t n) {
  if (off >= IPC_RAW_OUT_MAX) return;
  uint32_t fit = IPC_RAW_OUT_MAX - off < n ? IPC_RAW_OUT_MAX - off : n;
  memcpy(resp->raw + off, p, fit);
  // The size only grows, so fields can be written in any order; a 4-byte value at offset 8 of an
  // empty response gives size 12 with bytes 0 to 7 zero.
  if (resp->raw_size < off + fit) resp->raw_size = off + fit;
}

void ipc_reply_u8(ipc_response *resp, uint8_t v) { ipc_reply_at(resp, 0, &v, 1); }
void ipc_reply_u32(ipc_response *resp, uint32_t v) { ipc_reply_at(resp, 0, &v, 4); }
void ipc_reply_u64(ipc_response *resp, uint64_t v) { ipc_reply_at(resp, 0, &v, 8); }

void ipc_reply_zeros(ipc_response *resp, uint32_t n) {
  if (n > IPC_RAW_OUT_MAX) n = IPC_RAW_OUT_MAX;
  if (resp->raw_size < n) resp->raw_size = n;
}

void ipc_reply_copy_handle(ipc_response *resp, uint32_t handle) {
  if (resp->copy_count >= int32_t{IPC_MAX_PER_KIND}) {
    RT_LOG_CAPPED(10, ilog, "more than %u copy handles in one reply: %x dropped\n", IPC_MAX_PER_KIND, handle);
    return;
  }
  resp->copy_handles[resp->copy_count++] = handle;
}

void ipc_reply_event(ipc_response *resp, bool signalled) {
  uint32_t w = 0, r = 0;
  kevent *ev = kernel_create_event_pair(&w, &r);
  if (signalled) {
    pthread_mutex_lock(&g_klock);
    kernel_signal(ev);
    pthread_mutex_unlock(&g_klock);
  }
  ipc_reply_copy_handle(resp, r);
}
