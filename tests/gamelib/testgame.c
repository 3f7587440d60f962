/*
 * The test game library. It has the shape of generated code: one host
 * function per guest function of the fixture modules, keyed by the guest
 * addresses that nso_pack read from the modules' symbol tables, and the
 * exported corvgame_tables. The functions work on guest memory directly and
 * reach other guest functions through rt_dispatch, as translated code does.
 */
#include <stdint.h>

#include "cpu.h"
#include "fx_main.h"
#include "fx_sdk.h"
#include "fx_subsdk0.h"
#include "core/loader/gamelib_tables.h"
#include "core/loader/rt_dispatch.h"

#define G32(addr) (*(int32_t *)guest_ptr(addr))
#define G64(addr) (*(uint64_t *)guest_ptr(addr))

/* A call from translated code: LR holds the return address, PC the target. */
static uint64_t call(guest_context *ctx, uint64_t target, uint64_t ret) {
  ctx->x[30] = ret;
  ctx->pc = target;
  rt_dispatch(ctx);
  return ctx->x[0];
}

/* ---- main ---- */
static void tg_fx_main_add(guest_context *ctx) { ctx->x[0] = (uint32_t)((int32_t)ctx->x[0] + (int32_t)ctx->x[1]); }

static void tg_fx_main_far(guest_context *ctx) { ctx->x[0] = (uint32_t)((int32_t)ctx->x[0] * 3); }

/* fx_main_calls[]: twice, hooked, nowhere, weak_fn, add, sub_get. */
static void tg_fx_main_use(guest_context *ctx) {
  const uint64_t tbl = FX_MAIN_fx_main_calls, ret = FX_MAIN_fx_main_use + 4;
  const int32_t x = (int32_t)ctx->x[0];
  call(ctx, G64(tbl + 16), ret);
  if (G64(tbl + 24)) call(ctx, G64(tbl + 24), ret);
  ctx->x[0] = (uint32_t)x;
  int32_t a = (int32_t)call(ctx, G64(tbl + 0), ret);
  ctx->x[0] = (uint32_t)x;
  int32_t b = (int32_t)call(ctx, G64(tbl + 8), ret);
  int32_t counter = G32(G64(FX_MAIN_fx_main_ptrs + 24));
  int32_t c = (int32_t)call(ctx, G64(tbl + 40), ret);
  ctx->x[0] = (uint32_t)(a + b + counter + c);
}

static void tg_fx_main_init(guest_context *ctx) {
  (void)ctx;
  G32(FX_MAIN_fx_main_init_ran) = 1;
}

static void tg_fx_main_ctor(guest_context *ctx) {
  (void)ctx;
  G32(FX_MAIN_fx_main_init_ran) = 2;
}

/* A chain of indirect tail calls: x0 counts down, alternating between the two
 * functions; each level records how deep the host stack is. */
uint64_t testgame_chain_lo, testgame_chain_hi;

static void chain_step(guest_context *ctx, uint64_t next) {
  uint64_t fp = (uint64_t)(uintptr_t)__builtin_frame_address(0);
  if (!testgame_chain_lo || fp < testgame_chain_lo) testgame_chain_lo = fp;
  if (fp > testgame_chain_hi) testgame_chain_hi = fp;
  ctx->x[0]--;
  ctx->pc = next;
}

static void tg_fx_main_chain_a(guest_context *ctx) {
  if (ctx->x[0] == 0) return;
  chain_step(ctx, FX_MAIN_fx_main_chain_b);
  __attribute__((musttail)) return rt_dispatch(ctx);
}

static void tg_fx_main_chain_b(guest_context *ctx) {
  if (ctx->x[0] == 0) return;
  chain_step(ctx, FX_MAIN_fx_main_chain_a);
  __attribute__((musttail)) return rt_dispatch(ctx);
}

/* ---- sdk ---- */
static void tg_fx_sdk_twice(guest_context *ctx) { ctx->x[0] = (uint32_t)(2 * (int32_t)ctx->x[0]); }

static void tg__ZN2nn2fx6HookedEi(guest_context *ctx) { ctx->x[0] = (uint32_t)((int32_t)ctx->x[0] + 1000); }

/* Calls its own module's definition directly, as the compiler bound it. */
static void tg_fx_sdk_calls_hooked(guest_context *ctx) {
  ctx->pc = FX_SDK__ZN2nn2fx6HookedEi;
  __attribute__((musttail)) return rt_dispatch(ctx);
}

/* nn::init::Start(x0, x1, c1, c2, c3): calls the three callbacks in order,
 * then the game's entry (nnMain in main) with the thread handle it was
 * started with in x0. */
static void tg__ZN2nn4init5StartEmmPFvvES2_S2_(guest_context *ctx) {
  const uint64_t self = ctx->x[0];
  const uint64_t c1 = ctx->x[2], c2 = ctx->x[3], c3 = ctx->x[4];
  const uint64_t ret = FX_SDK__ZN2nn4init5StartEmmPFvvES2_S2_ + 4;
  call(ctx, c1, ret);
  call(ctx, c2, ret);
  call(ctx, c3, ret);
  const uint64_t entry = G64(FX_SDK_fx_sdk_main);
  if (entry) {
    ctx->x[0] = self;
    call(ctx, entry, ret);
  }
}

static void tg_fx_sdk_ctor1(guest_context *ctx) {
  (void)ctx;
  G32(FX_SDK_fx_sdk_init_order) = G32(FX_SDK_fx_sdk_init_order + 4) ? 9 : 1;
}

static void tg_fx_sdk_ctor2(guest_context *ctx) {
  (void)ctx;
  G32(FX_SDK_fx_sdk_init_order + 4) = G32(FX_SDK_fx_sdk_init_order) == 1 ? 2 : 9;
}

/* ---- subsdk0 ---- */
static void tg_fx_sub_get(guest_context *ctx) {
  const uint64_t ret = FX_SUB_fx_sub_get + 4;
  ctx->x[0] = 1;
  int32_t twice = (int32_t)call(ctx, FX_SDK_fx_sdk_twice, ret);
  ctx->x[0] = (uint32_t)(G32(FX_SUB_fx_sub_value) + twice + G32(FX_SUB_fx_sub_bss));
}

/* ---- the game: boot and crash scenarios ----
 * nnMain as the game runs it on its main thread, with everything it does
 * the way a game does it: kernel calls through rt_svc, service requests
 * written into the thread's message buffer, HLE functions called through
 * the addresses its imports were bound to. TESTGAME_SCENARIO chooses the
 * scenario: unset or "boot" plays two boots and exits through ExitProcess;
 * "crash" writes through a null pointer in a game function. Every check
 * that fails ends the game with svcBreak, so a failure is a fatal error. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

void rt_svc(guest_context *ctx, uint32_t number, uint64_t pc) __attribute__((weak));
/* The runtime is C++: its reboot request carries the C++ symbol name. */
void rt_request_reboot(int kind) __asm__("_Z17rt_request_rebooti") __attribute__((weak));

static uint64_t kt_svc(guest_context *ctx, uint32_t number);
static void kt_lock(guest_context *ctx, uint64_t word, uint32_t tag);
static void kt_unlock(guest_context *ctx, uint64_t word, uint32_t tag);
static uint32_t kt_cv_wait(guest_context *ctx, uint64_t key, uint64_t mutex, uint32_t tag, int64_t timeout);
static void kt_cv_signal(guest_context *ctx, uint64_t key, int32_t count);

/* Guest memory of the game (main's bss). */
#define TG_NAME (FX_MAIN_fx_main_buf + 0x0)     /* names and paths, 0x100 */
#define TG_HEAD (FX_MAIN_fx_main_buf + 0x100)   /* small replies, 0x100 */
#define TG_DIRS (FX_MAIN_fx_main_buf + 0x200)   /* RomFS directory table, 0x400 */
#define TG_FILES (FX_MAIN_fx_main_buf + 0x600)  /* RomFS file table, 0xA00 */
#define TG_DATA (FX_MAIN_fx_main_buf + 0x1000)  /* file data, 0x1000 */
#define TG_DATA_SIZE 0x1000u
#define TG_SHARED FX_MAIN_fx_main_shared
#define TG_WORKERS 2u
#define TG_ROUNDS 1000u

#define TG_SAVE_PATH "/progress.bin"
/* The save names the run that wrote it, so the second boot knows the save is
 * this run's first boot's and not one left by an earlier run. */
#define TG_SAVE_FORMAT "testgame progress: boot 1 of run %016llx finished\n"
#define TG_SAVE_LEN 59u

/* Host memory of the library: unlike guest memory it outlives the reboot,
 * so it counts the boots this process played and keeps the run's token. */
static int tg_boots;
static char tg_save_text[TG_SAVE_LEN + 1];

/* Text lines go out through OutputDebugString from the second half of the
 * thread-local area (the first half is the message buffer). */
static void say(guest_context *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void say(guest_context *ctx, const char *fmt, ...) {
  const uint64_t text = ctx->tpidrro + 256;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf((char *)guest_ptr(text), 256, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  ctx->x[0] = text;
  ctx->x[1] = (uint64_t)n;
  kt_svc(ctx, 0x27);
}

__attribute__((noreturn, format(printf, 2, 3))) static void fail(guest_context *ctx, const char *fmt, ...) {
  char what[200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  say(ctx, "testgame: FAILED: %s", what);
  for (;;) {
    ctx->x[0] = 0;
    ctx->x[1] = 0;
    ctx->x[2] = 0;
    kt_svc(ctx, 0x26);
  }
}

#define CHECK(ctx, cond, ...)         \
  do {                                \
    if (!(cond)) fail(ctx, __VA_ARGS__); \
  } while (0)

static uint32_t fnv1a(const uint8_t *p, uint64_t n, uint32_t h) {
  for (uint64_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

static void put_text(uint64_t addr, const char *text) { memcpy(guest_ptr(addr), text, strlen(text) + 1); }

/* ---- IPC as the game writes it ---- */
typedef struct {
  uint64_t addr, size;
} tg_buf;

typedef struct {
  uint32_t type, cmd;
  const void *args;
  uint32_t args_size;
  tg_buf x, a, b;  /* one of each at most; size 0 and address 0: absent */
} tg_req;

typedef struct {
  uint32_t result;
  uint32_t move;     /* the first move handle */
  int nmove;
  uint8_t raw[32];   /* the start of the raw output */
} tg_reply;

static int present(const tg_buf *b) { return b->addr != 0; }

/* SendSyncRequest over the message buffer; returns the kernel's result. */
static uint32_t ipc(guest_context *ctx, uint32_t handle, const tg_req *q, tg_reply *r) {
  uint32_t *m = (uint32_t *)guest_ptr(ctx->tpidrro);
  memset(m, 0, 256);
  memset(r, 0, sizeof *r);
  const uint32_t nx = present(&q->x), na = present(&q->a), nb = present(&q->b);
  m[0] = q->type | nx << 16 | na << 20 | nb << 24;
  uint32_t pos = 2;
  if (nx) {
    const uint64_t a = q->x.addr;
    m[pos++] = (uint32_t)((a >> 36) & 7) << 6 | (uint32_t)((a >> 32) & 15) << 12 | (uint32_t)(q->x.size & 0xFFFF) << 16;
    m[pos++] = (uint32_t)a;
  }
  for (int k = 0; k < 2; k++) {
    const tg_buf *d = k ? &q->b : &q->a;
    if (!present(d)) continue;
    m[pos++] = (uint32_t)d->size;
    m[pos++] = (uint32_t)d->addr;
    m[pos++] = (uint32_t)((d->addr >> 36) & 7) << 2 | (uint32_t)((d->size >> 32) & 15) << 24 |
               (uint32_t)((d->addr >> 32) & 15) << 28;
  }
  if (q->type != 2) {
    /* Raw words: 16 bytes of alignment room, the SFCI header, the arguments. */
    m[1] = 8 + (q->args_size + 3) / 4;
    const uint32_t raw = ((pos * 4 + 15) & ~15u) / 4;
    m[raw] = 0x49434653u; /* "SFCI" */
    m[raw + 2] = q->cmd;
    if (q->args_size) memcpy(&m[raw + 4], q->args, q->args_size);
  }
  ctx->x[0] = handle;
  const uint32_t rc = (uint32_t)kt_svc(ctx, 0x21);
  if (rc != 0 || q->type == 2) return rc;
  pos = 2;
  if (m[1] & 0x80000000u) {
    const uint32_t hd = m[pos++];
    const uint32_t ncopy = (hd >> 1) & 15, nmove = (hd >> 5) & 15;
    pos += ncopy;
    r->nmove = (int)nmove;
    if (nmove) r->move = m[pos];
    pos += nmove;
  }
  const uint32_t raw = ((pos * 4 + 15) & ~15u) / 4;
  if (m[raw] != 0x4F434653u) /* "SFCO" */
    fail(ctx, "reply to cmd %u without its SFCO header (%08x)", q->cmd, m[raw]);
  r->result = m[raw + 2];
  memcpy(r->raw, &m[raw + 4], sizeof r->raw);
  return 0;
}

/* A request that must succeed. */
static void ipc_ok(guest_context *ctx, uint32_t handle, const tg_req *q, tg_reply *r, const char *what) {
  const uint32_t rc = ipc(ctx, handle, q, r);
  CHECK(ctx, rc == 0, "%s: SendSyncRequest %x", what, rc);
  CHECK(ctx, r->result == 0, "%s: result %x", what, r->result);
}

/* A request that opens a sub-interface: its session handle. */
static uint32_t ipc_open(guest_context *ctx, uint32_t handle, const tg_req *q, const char *what) {
  tg_reply r;
  ipc_ok(ctx, handle, q, &r, what);
  CHECK(ctx, r.nmove == 1 && r.move != 0, "%s: no session handle", what);
  return r.move;
}

static void ipc_close(guest_context *ctx, uint32_t handle) {
  tg_req q = {.type = 2};
  tg_reply r;
  CHECK(ctx, ipc(ctx, handle, &q, &r) == 0, "closing session %x", handle);
  ctx->x[0] = handle;
  kt_svc(ctx, 0x16);
}

static uint64_t raw_u64(const tg_reply *r) {
  uint64_t v;
  memcpy(&v, r->raw, 8);
  return v;
}

static uint32_t raw_u32(const tg_reply *r) {
  uint32_t v;
  memcpy(&v, r->raw, 4);
  return v;
}

/* sm: GetService; returns the result, the session in *out. */
static uint32_t sm_get(guest_context *ctx, uint32_t sm, const char *name, uint32_t *out) {
  char arg[8] = {0};
  memcpy(arg, name, strlen(name) < 8 ? strlen(name) : 8);
  tg_req q = {.type = 4, .cmd = 1, .args = arg, .args_size = 8};
  tg_reply r;
  const uint32_t rc = ipc(ctx, sm, &q, &r);
  CHECK(ctx, rc == 0, "GetService %s: SendSyncRequest %x", name, rc);
  *out = r.result == 0 && r.nmove == 1 ? r.move : 0;
  return r.result;
}

/* ---- the RomFS ---- */
static void storage_read(guest_context *ctx, uint32_t st, uint64_t off, uint64_t size, uint64_t dst) {
  const uint64_t args[2] = {off, size};
  tg_req q = {.type = 4, .cmd = 0, .args = args, .args_size = 16, .b = {dst, size}};
  tg_reply r;
  ipc_ok(ctx, st, &q, &r, "IStorage Read");
}

/* Finds a file by its path (one folder deep) in the tables read before. */
static int romfs_find(uint64_t dirs_size, uint64_t files_size, const char *path, uint64_t *off, uint64_t *size) {
  const uint8_t *dirs = (const uint8_t *)guest_ptr(TG_DIRS), *files = (const uint8_t *)guest_ptr(TG_FILES);
  for (uint64_t e = 0; e + 0x20 <= files_size;) {
    uint32_t parent, nlen;
    memcpy(&parent, files + e, 4);
    memcpy(&nlen, files + e + 0x1C, 4);
    if (e + 0x20 + nlen > files_size || parent + 0x18 > dirs_size) return 0;
    uint32_t dlen;
    memcpy(&dlen, dirs + parent + 0x14, 4);
    if (parent + 0x18 + dlen > dirs_size) return 0;
    char full[600];
    snprintf(full, sizeof full, "%.*s%s%.*s", (int)dlen, (const char *)dirs + parent + 0x18, dlen ? "/" : "",
             (int)nlen, (const char *)files + e + 0x20);
    if (strcmp(full, path) == 0) {
      memcpy(off, files + e + 8, 8);
      memcpy(size, files + e + 16, 8);
      return 1;
    }
    e += 0x20 + ((nlen + 3) & ~3u);
  }
  return 0;
}

static void romfs_check(guest_context *ctx, uint32_t fs) {
  tg_req open = {.type = 4, .cmd = 200};
  const uint32_t st = ipc_open(ctx, fs, &open, "OpenDataStorageByCurrentProcess");
  tg_req size_q = {.type = 4, .cmd = 4};
  tg_reply r;
  ipc_ok(ctx, st, &size_q, &r, "IStorage GetSize");
  const uint64_t total = raw_u64(&r);

  storage_read(ctx, st, 0, 0x50, TG_HEAD);
  uint64_t h[10];
  memcpy(h, guest_ptr(TG_HEAD), sizeof h);
  CHECK(ctx, h[0] == 0x50, "RomFS header size %llx", (unsigned long long)h[0]);
  const uint64_t dirs_off = h[3], dirs_size = h[4], files_off = h[7], files_size = h[8], data_off = h[9];
  CHECK(ctx, dirs_size <= 0x400 && files_size <= 0xA00, "RomFS tables of %llu and %llu bytes",
        (unsigned long long)dirs_size, (unsigned long long)files_size);
  storage_read(ctx, st, dirs_off, dirs_size, TG_DIRS);
  storage_read(ctx, st, files_off, files_size, TG_FILES);

  static const char *const wanted[] = {"msg/greeting.txt", "gfx/pattern.bin"};
  for (unsigned i = 0; i < sizeof wanted / sizeof wanted[0]; i++) {
    uint64_t off = 0, size = 0;
    CHECK(ctx, romfs_find(dirs_size, files_size, wanted[i], &off, &size), "RomFS file %s not found", wanted[i]);
    CHECK(ctx, data_off + off + size <= total, "RomFS file %s past the storage's end", wanted[i]);
    uint32_t hash = 2166136261u;
    for (uint64_t done = 0; done < size;) {
      const uint64_t n = size - done < TG_DATA_SIZE ? size - done : TG_DATA_SIZE;
      storage_read(ctx, st, data_off + off + done, n, TG_DATA);
      hash = fnv1a((const uint8_t *)guest_ptr(TG_DATA), n, hash);
      done += n;
    }
    say(ctx, "testgame: romfs %s: %llu bytes, fnv1a %08x", wanted[i], (unsigned long long)size, hash);
  }
  ipc_close(ctx, st);
}

/* ---- save data ---- */
/* Opens the account save; returns whether progress is saved there. */
static int save_open(guest_context *ctx, uint32_t fs, uint32_t *sfs) {
  uint8_t args[0x48] = {0};
  args[0] = 1;                                   /* user save space */
  const uint64_t user[2] = {0x00C0FFEE00000001ull, 0x0000000000000002ull};
  memcpy(args + 16, user, sizeof user);         /* the save's user id */
  tg_req q = {.type = 4, .cmd = 51, .args = args, .args_size = sizeof args};
  *sfs = ipc_open(ctx, fs, &q, "OpenSaveDataFileSystem");
  put_text(TG_NAME, TG_SAVE_PATH);
  tg_req type_q = {.type = 4, .cmd = 7, .x = {TG_NAME, sizeof TG_SAVE_PATH}};
  tg_reply r;
  CHECK(ctx, ipc(ctx, *sfs, &type_q, &r) == 0, "GetEntryType");
  if (r.result == 0x202) return 0;
  CHECK(ctx, r.result == 0 && raw_u32(&r) == 1, "GetEntryType %s: result %x, type %u", TG_SAVE_PATH, r.result,
        raw_u32(&r));
  return 1;
}

static void save_write(guest_context *ctx, uint32_t sfs, int saved) {
  const uint64_t create[2] = {0, 0};
  tg_reply r;
  put_text(TG_NAME, TG_SAVE_PATH);
  if (saved) {
    say(ctx, "testgame: boot 1: replacing the progress an earlier run saved");
    tg_req dq = {.type = 4, .cmd = 1, .x = {TG_NAME, sizeof TG_SAVE_PATH}};
    ipc_ok(ctx, sfs, &dq, &r, "DeleteFile");
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const unsigned long long token =
      ((unsigned long long)getpid() << 40) ^ (unsigned long long)ts.tv_sec << 20 ^ (unsigned long long)ts.tv_nsec;
  snprintf(tg_save_text, sizeof tg_save_text, TG_SAVE_FORMAT, token);
  tg_req cq = {.type = 4, .cmd = 0, .args = create, .args_size = 16, .x = {TG_NAME, sizeof TG_SAVE_PATH}};
  ipc_ok(ctx, sfs, &cq, &r, "CreateFile");
  const uint32_t mode = 3; /* read and write */
  tg_req oq = {.type = 4, .cmd = 8, .args = &mode, .args_size = 4, .x = {TG_NAME, sizeof TG_SAVE_PATH}};
  const uint32_t file = ipc_open(ctx, sfs, &oq, "OpenFile for writing");
  const uint64_t n = strlen(tg_save_text);
  memcpy(guest_ptr(TG_DATA), tg_save_text, n);
  const uint64_t wargs[3] = {0, 0, n};
  tg_req wq = {.type = 4, .cmd = 1, .args = wargs, .args_size = 24, .a = {TG_DATA, n}};
  ipc_ok(ctx, file, &wq, &r, "IFile Write");
  tg_req fq = {.type = 4, .cmd = 2};
  ipc_ok(ctx, file, &fq, &r, "IFile Flush");
  ipc_close(ctx, file);
  tg_req commit = {.type = 4, .cmd = 10};
  ipc_ok(ctx, sfs, &commit, &r, "Commit");
  say(ctx, "testgame: boot 1: saved %llu bytes to %s and committed", (unsigned long long)n, TG_SAVE_PATH);
}

static void save_verify(guest_context *ctx, uint32_t sfs) {
  put_text(TG_NAME, TG_SAVE_PATH);
  const uint32_t mode = 1; /* read */
  tg_req oq = {.type = 4, .cmd = 8, .args = &mode, .args_size = 4, .x = {TG_NAME, sizeof TG_SAVE_PATH}};
  const uint32_t file = ipc_open(ctx, sfs, &oq, "OpenFile for reading");
  tg_req sq = {.type = 4, .cmd = 4};
  tg_reply r;
  ipc_ok(ctx, file, &sq, &r, "IFile GetSize");
  const uint64_t size = raw_u64(&r);
  memset(guest_ptr(TG_DATA), 0, 0x100);
  const uint64_t rargs[3] = {0, 0, 0x100};
  tg_req rq = {.type = 4, .cmd = 0, .args = rargs, .args_size = 24, .b = {TG_DATA, 0x100}};
  ipc_ok(ctx, file, &rq, &r, "IFile Read");
  const uint64_t got = raw_u64(&r);
  ipc_close(ctx, file);
  const uint64_t want = strlen(tg_save_text);
  CHECK(ctx, want == TG_SAVE_LEN && size == want && got == want && memcmp(guest_ptr(TG_DATA), tg_save_text, want) == 0,
        "the save holds %llu bytes (%llu read), not this run's first boot's progress", (unsigned long long)size,
        (unsigned long long)got);
  say(ctx, "testgame: boot 2: the save from boot 1 is there (%llu bytes)", (unsigned long long)got);
}

/* ---- time, threads, NVN ---- */
static void time_check(guest_context *ctx) {
  memset(guest_ptr(TG_HEAD), 0, 8);
  ctx->x[0] = TG_HEAD;
  call(ctx, G64(FX_MAIN_fx_main_imports + 8), FX_MAIN_nnMain + 4);
  CHECK(ctx, (uint32_t)ctx->x[0] == 0, "GetCurrentTime: result %llx", (unsigned long long)ctx->x[0]);
  int64_t now;
  memcpy(&now, guest_ptr(TG_HEAD), 8);
  CHECK(ctx, now > 1500000000, "GetCurrentTime: %lld", (long long)now);
  say(ctx, "testgame: time %lld", (long long)now);
}

/* Shared words: 0 mutex, 1 condition key, 2 workers done, 4 counter; each
 * worker's start block at word 8 + 4 i: {tag (its handle), rounds}. */
static void tg_fx_main_worker(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint32_t tag = (uint32_t)G32(blk), rounds = (uint32_t)G32(blk + 4);
  const uint64_t mutex = TG_SHARED, key = TG_SHARED + 4;
  volatile int32_t *counter = (volatile int32_t *)guest_ptr(TG_SHARED + 16);
  for (uint32_t i = 0; i < rounds; i++) {
    kt_lock(ctx, mutex, tag);
    const int32_t v = *counter;
    if ((i & 63) == 0) {
      ctx->x[0] = 0; /* yield inside the lock: the other worker must wait */
      kt_svc(ctx, 0x0B);
    }
    *counter = v + 1;
    kt_unlock(ctx, mutex, tag);
  }
  kt_lock(ctx, mutex, tag);
  G32(TG_SHARED + 8) += 1;
  kt_cv_signal(ctx, key, 1);
  kt_unlock(ctx, mutex, tag);
  kt_svc(ctx, 0x0A); /* ExitThread */
}

static void threads_check(guest_context *ctx, uint32_t self) {
  memset(guest_ptr(TG_SHARED), 0, 32 * 4);
  uint32_t handles[TG_WORKERS];
  for (uint32_t i = 0; i < TG_WORKERS; i++) {
    const uint64_t blk = TG_SHARED + 32 + 16 * i;
    ctx->x[1] = FX_MAIN_fx_main_worker;
    ctx->x[2] = blk;
    ctx->x[3] = FX_MAIN_fx_main_stacks + 0x1000 * (i + 1);
    ctx->x[4] = 44;
    ctx->x[5] = (uint64_t)-2; /* the default core */
    CHECK(ctx, (uint32_t)kt_svc(ctx, 0x08) == 0, "CreateThread: %llx", (unsigned long long)ctx->x[0]);
    handles[i] = (uint32_t)ctx->x[1];
    G32(blk) = (int32_t)handles[i];
    G32(blk + 4) = (int32_t)TG_ROUNDS;
  }
  /* The workers start while this thread holds the mutex: they queue on it
   * until the condition wait hands it on. */
  const uint64_t mutex = TG_SHARED, key = TG_SHARED + 4;
  uint32_t waits = 0;
  kt_lock(ctx, mutex, self);
  for (uint32_t i = 0; i < TG_WORKERS; i++) {
    ctx->x[0] = handles[i];
    CHECK(ctx, (uint32_t)kt_svc(ctx, 0x09) == 0, "StartThread %x", handles[i]);
  }
  while ((uint32_t)G32(TG_SHARED + 8) < TG_WORKERS) {
    CHECK(ctx, kt_cv_wait(ctx, key, mutex, self, -1) == 0, "condition wait");
    waits++;
  }
  const uint32_t counted = (uint32_t)G32(TG_SHARED + 16);
  kt_unlock(ctx, mutex, self);
  for (uint32_t i = 0; i < TG_WORKERS; i++) {
    G32(TG_HEAD) = (int32_t)handles[i];
    ctx->x[1] = TG_HEAD;
    ctx->x[2] = 1;
    ctx->x[3] = (uint64_t)-1;
    CHECK(ctx, (uint32_t)kt_svc(ctx, 0x18) == 0, "WaitSynchronization on thread %x", handles[i]);
    ctx->x[0] = handles[i];
    kt_svc(ctx, 0x16);
  }
  CHECK(ctx, counted == TG_WORKERS * TG_ROUNDS, "the workers counted %u, not %u", counted, TG_WORKERS * TG_ROUNDS);
  CHECK(ctx, waits >= 1, "the main thread never waited on the condition key");
  say(ctx, "testgame: %u threads counted to %u under one mutex; woken %u times on the condition key", TG_WORKERS,
      counted, waits);
}

static uint64_t nvn_lookup(guest_context *ctx, uint64_t fn, const char *name, int with_device) {
  put_text(TG_NAME, name);
  if (with_device) {
    ctx->x[0] = 0; /* no device yet */
    ctx->x[1] = TG_NAME;
  } else {
    ctx->x[0] = TG_NAME;
  }
  return call(ctx, fn, FX_MAIN_nnMain + 4);
}

static int is_stub(uint64_t a) { return a >> 20 == GUEST_HLE_STUB_BASE >> 20; }

static void nvn_check(guest_context *ctx) {
  const uint64_t boot = G64(FX_MAIN_fx_main_imports);
  const uint64_t gpa = nvn_lookup(ctx, boot, "nvnDeviceGetProcAddress", 0);
  CHECK(ctx, is_stub(gpa), "nvnBootstrapLoader(nvnDeviceGetProcAddress) gave %llx", (unsigned long long)gpa);
  const uint64_t init = nvn_lookup(ctx, gpa, "nvnDeviceInitialize", 1);
  CHECK(ctx, is_stub(init) && init != gpa, "nvnDeviceGetProcAddress(nvnDeviceInitialize) gave %llx",
        (unsigned long long)init);
  const uint64_t again = nvn_lookup(ctx, gpa, "nvnDeviceGetProcAddress", 1);
  CHECK(ctx, again == gpa, "two lookups of nvnDeviceGetProcAddress: %llx and %llx", (unsigned long long)gpa,
        (unsigned long long)again);
  say(ctx, "testgame: nvn: nvnDeviceGetProcAddress at %llx, nvnDeviceInitialize at %llx", (unsigned long long)gpa,
      (unsigned long long)init);
}

/* The smallest NVN sequence that shows frames: the device, a window over one
 * texture object and presents of it. The texture object has no record (no
 * texture entry points are used), so each present shows a frame cleared to
 * opaque black. With TESTGAME_COLOUR set the window's texture is instead a
 * linear 16 x 12 RGBA8 texture in a memory pool over guest storage filled
 * with TG_COLOUR, which the runtime uploads from game memory. Finish waits
 * until the frames were shown. The objects live in the RomFS directory
 * scratch and the storage in the RomFS file table's, which the RomFS check
 * is done with. */
#define TG_NVN (TG_DIRS)
#define TG_NVN_DEVICE (TG_NVN + 0x0)
#define TG_NVN_BUILDER (TG_NVN + 0x40)
#define TG_NVN_WINDOW (TG_NVN + 0x80)
#define TG_NVN_TEXTURE (TG_NVN + 0xC0)
#define TG_NVN_TEXTURES (TG_NVN + 0x1C0)
#define TG_NVN_TEX_BUILDER (TG_NVN + 0x200)
#define TG_NVN_POOL_BUILDER (TG_NVN + 0x280)
#define TG_NVN_POOL (TG_NVN + 0x2C0)
#define TG_NVN_STORAGE (TG_FILES)
#define TG_TEX_W 16u
#define TG_TEX_H 12u
#define TG_COLOUR 0xFFD28C2Au /* bytes in memory order: R 0x2A, G 0x8C, B 0xD2, A 0xFF */
#define TG_FRAMES_PER_BOOT 2

/* Called after each present with the number of frames presented so far,
 * when set. */
static void (*tg_after_present)(guest_context *ctx, int presented);

static uint64_t nvn_call(guest_context *ctx, uint64_t fn, uint64_t a, uint64_t b, uint64_t c) {
  ctx->x[0] = a;
  ctx->x[1] = b;
  ctx->x[2] = c;
  return call(ctx, fn, FX_MAIN_nnMain + 4);
}

/* The window's texture with TESTGAME_COLOUR: every texel TG_COLOUR. */
static void nvn_colour_texture(guest_context *ctx, uint64_t gpa) {
  const uint64_t pool_defaults = nvn_lookup(ctx, gpa, "nvnMemoryPoolBuilderSetDefaults", 1);
  const uint64_t pool_flags = nvn_lookup(ctx, gpa, "nvnMemoryPoolBuilderSetFlags", 1);
  const uint64_t pool_storage = nvn_lookup(ctx, gpa, "nvnMemoryPoolBuilderSetStorage", 1);
  const uint64_t pool_init = nvn_lookup(ctx, gpa, "nvnMemoryPoolInitialize", 1);
  const uint64_t tex_device = nvn_lookup(ctx, gpa, "nvnTextureBuilderSetDevice", 1);
  const uint64_t tex_defaults = nvn_lookup(ctx, gpa, "nvnTextureBuilderSetDefaults", 1);
  const uint64_t tex_target = nvn_lookup(ctx, gpa, "nvnTextureBuilderSetTarget", 1);
  const uint64_t tex_format = nvn_lookup(ctx, gpa, "nvnTextureBuilderSetFormat", 1);
  const uint64_t tex_size = nvn_lookup(ctx, gpa, "nvnTextureBuilderSetSize2D", 1);
  const uint64_t tex_flags = nvn_lookup(ctx, gpa, "nvnTextureBuilderSetFlags", 1);
  const uint64_t tex_stride = nvn_lookup(ctx, gpa, "nvnTextureBuilderSetStride", 1);
  const uint64_t tex_storage = nvn_lookup(ctx, gpa, "nvnTextureBuilderSetStorage", 1);
  const uint64_t tex_init = nvn_lookup(ctx, gpa, "nvnTextureInitialize", 1);
  for (uint32_t i = 0; i < TG_TEX_W * TG_TEX_H; i++) G32(TG_NVN_STORAGE + 4 * i) = (int32_t)TG_COLOUR;
  nvn_call(ctx, pool_defaults, TG_NVN_POOL_BUILDER, 0, 0);
  nvn_call(ctx, pool_flags, TG_NVN_POOL_BUILDER, 9, 0); /* CPU uncached, GPU cached */
  nvn_call(ctx, pool_storage, TG_NVN_POOL_BUILDER, TG_NVN_STORAGE, TG_TEX_W * TG_TEX_H * 4);
  CHECK(ctx, nvn_call(ctx, pool_init, TG_NVN_POOL, TG_NVN_POOL_BUILDER, 0) == 1, "nvnMemoryPoolInitialize failed");
  nvn_call(ctx, tex_device, TG_NVN_TEX_BUILDER, TG_NVN_DEVICE, 0);
  nvn_call(ctx, tex_defaults, TG_NVN_TEX_BUILDER, 0, 0);
  nvn_call(ctx, tex_target, TG_NVN_TEX_BUILDER, 1, 0);  /* 2D */
  nvn_call(ctx, tex_format, TG_NVN_TEX_BUILDER, 37, 0); /* RGBA8 */
  nvn_call(ctx, tex_size, TG_NVN_TEX_BUILDER, TG_TEX_W, TG_TEX_H);
  nvn_call(ctx, tex_flags, TG_NVN_TEX_BUILDER, 1u << 4, 0); /* linear rows */
  nvn_call(ctx, tex_stride, TG_NVN_TEX_BUILDER, TG_TEX_W * 4, 0);
  nvn_call(ctx, tex_storage, TG_NVN_TEX_BUILDER, TG_NVN_POOL, 0);
  CHECK(ctx, nvn_call(ctx, tex_init, TG_NVN_TEXTURE, TG_NVN_TEX_BUILDER, 0) == 1, "nvnTextureInitialize failed");
  say(ctx, "testgame: nvn: the window's texture is %ux%u of colour %08x", TG_TEX_W, TG_TEX_H, TG_COLOUR);
}

/* `frames` presents, then Finish; a negative count presents every 16 ms
 * until the runtime ends. */
static void nvn_present(guest_context *ctx, int frames) {
  const uint64_t gpa = nvn_lookup(ctx, G64(FX_MAIN_fx_main_imports), "nvnDeviceGetProcAddress", 0);
  /* Every lookup uses the argument registers: look up first, then call. */
  const uint64_t init = nvn_lookup(ctx, gpa, "nvnDeviceInitialize", 1);
  const uint64_t defaults = nvn_lookup(ctx, gpa, "nvnWindowBuilderSetDefaults", 1);
  const uint64_t textures = nvn_lookup(ctx, gpa, "nvnWindowBuilderSetTextures", 1);
  const uint64_t window = nvn_lookup(ctx, gpa, "nvnWindowInitialize", 1);
  const uint64_t present = nvn_lookup(ctx, gpa, "nvnQueuePresentTexture", 1);
  const uint64_t finish = nvn_lookup(ctx, gpa, "nvnQueueFinish", 1);
  memset(guest_ptr(TG_NVN), 0, 0x400);
  G64(TG_NVN_TEXTURES) = TG_NVN_TEXTURE;
  ctx->x[0] = TG_NVN_DEVICE;
  ctx->x[1] = 0;
  CHECK(ctx, call(ctx, init, FX_MAIN_nnMain + 4) == 1, "nvnDeviceInitialize failed");
  const char *colour = getenv("TESTGAME_COLOUR");
  if (colour && *colour) nvn_colour_texture(ctx, gpa);
  ctx->x[0] = TG_NVN_BUILDER;
  call(ctx, defaults, FX_MAIN_nnMain + 4);
  ctx->x[0] = TG_NVN_BUILDER;
  ctx->x[1] = 1;
  ctx->x[2] = TG_NVN_TEXTURES;
  call(ctx, textures, FX_MAIN_nnMain + 4);
  ctx->x[0] = TG_NVN_WINDOW;
  ctx->x[1] = TG_NVN_BUILDER;
  CHECK(ctx, call(ctx, window, FX_MAIN_nnMain + 4) == 1, "nvnWindowInitialize failed");
  for (int i = 0; frames < 0 || i < frames; i++) {
    ctx->x[0] = 0;
    ctx->x[1] = TG_NVN_WINDOW;
    ctx->x[2] = 0;
    call(ctx, present, FX_MAIN_nnMain + 4);
    if (tg_after_present) tg_after_present(ctx, i + 1);
    if (frames < 0) {
      if (i == 0) say(ctx, "testgame: nvn: presenting until the runtime ends");
      ctx->x[0] = 16000000;
      kt_svc(ctx, 0x0B);
    }
  }
  /* Everything queued has run once Finish returns: the frames were shown. */
  ctx->x[0] = 0;
  call(ctx, finish, FX_MAIN_nnMain + 4);
  say(ctx, "testgame: nvn: %d frames presented", frames);
}

/* ---- the graphics scene ----
 * The smallest real frame: a 64 x 64 texture written with WriteTexels, a
 * vertex and a fragment program of Maxwell machine code, a clear and a
 * textured triangle drawn into the window's texture, then presents. Every
 * object lives in one memory pool in the game's heap. */

/* The programs and their bytes: testgame_programs.h (the build packs the
 * same bytes into the game's shader container). */
#include "testgame_programs.h"

/* The scene's colours (RGBA8 bytes R, G, B, A in one little-endian word). */
#define TG_SCENE_CLEAR 0xFF603010u /* dark blue */
#define TG_SCENE_LEFT 0xFF2080F0u  /* orange: left half of the texture */
#define TG_SCENE_RIGHT 0xFF40C040u /* green: right half */
#define TG_SCENE_W 1280u
#define TG_SCENE_H 720u

/* Objects: small game objects in the data area, memory in the heap. */
#define TG_SC (TG_DATA)
#define TG_SC_DEVICE (TG_SC + 0x000)
#define TG_SC_QUEUE (TG_SC + 0x040)
#define TG_SC_QB (TG_SC + 0x080)
#define TG_SC_POOLB (TG_SC + 0x0C0)
#define TG_SC_POOL (TG_SC + 0x100)
#define TG_SC_CMDBUF (TG_SC + 0x140)
#define TG_SC_TB (TG_SC + 0x180)     /* texture builder, 128 */
#define TG_SC_TARGET (TG_SC + 0x200) /* 192 */
#define TG_SC_TEX (TG_SC + 0x2C0)    /* 192 */
#define TG_SC_TPOOL (TG_SC + 0x380)
#define TG_SC_SPOOL (TG_SC + 0x3A0)
#define TG_SC_SB (TG_SC + 0x3C0)     /* sampler builder, 128 */
#define TG_SC_PROG (TG_SC + 0x440)
#define TG_SC_STAGES (TG_SC + 0x480) /* 2 x {code, control} */
#define TG_SC_WB (TG_SC + 0x4C0)
#define TG_SC_WINDOW (TG_SC + 0x540)
#define TG_SC_TEXLIST (TG_SC + 0x580)
#define TG_SC_ATTRS (TG_SC + 0x5A0)
#define TG_SC_STREAM (TG_SC + 0x5B0)
#define TG_SC_COLOUR (TG_SC + 0x5C0)
#define TG_SC_REGION (TG_SC + 0x5E0)
#define TG_SC_HANDLES (TG_SC + 0x600)
#define TG_SC_TARGETS (TG_SC + 0x610)
#define TG_SC_HEAP_SIZE 0x2000000ull
/* Offsets in the pool. */
#define TG_SCP_CMD 0x0ull          /* command memory, 256 KiB */
#define TG_SCP_VS 0x40000ull
#define TG_SCP_FS 0x50000ull
#define TG_SCP_VS_CTL 0x58000ull   /* the programs' control sections */
#define TG_SCP_FS_CTL 0x58800ull
#define TG_SCP_VERTS 0x60000ull
#define TG_SCP_TEXELS 0x61000ull   /* the texture's source texels, 16 KiB */
#define TG_SCP_TPOOL 0x66000ull
#define TG_SCP_SPOOL 0x68000ull
#define TG_SCP_TEX 0x70000ull      /* the 64 x 64 texture's storage */
#define TG_SCP_TARGET 0x100000ull  /* the window texture's storage */

static uint64_t scene_call(guest_context *ctx, uint64_t fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                           uint64_t a4, uint64_t a5) {
  ctx->x[0] = a0;
  ctx->x[1] = a1;
  ctx->x[2] = a2;
  ctx->x[3] = a3;
  ctx->x[4] = a4;
  ctx->x[5] = a5;
  return call(ctx, fn, FX_MAIN_nnMain + 4);
}
#define NV(name, ...) scene_call(ctx, nvn_lookup(ctx, gpa, name, 1), __VA_ARGS__)


static void copy_words(uint64_t to, const uint64_t *w, size_t n) { memcpy(guest_ptr(to), w, n * 8); }

/* A program's bytes and its control section, which says where its code ends. */
static void put_program(uint64_t at, uint64_t control, const uint64_t *words, size_t n, uint32_t stage,
                        uint32_t targets) {
  tg_program_bytes((uint8_t *)guest_ptr(at), words, n, stage, targets);
  tg_program_control((uint8_t *)guest_ptr(control), tg_program_size(n));
}

/* The texture flag a game gives the textures it renders into (bit 3). */
#define TG_TEX_RENDER_TARGET (1u << 3)

/* A texture from the builder at TG_SC_TB: 2D, of NVN format `format`, storage
 * at `offset` in the pool, with the texture flags `flags`. */
static void make_texture_as(guest_context *ctx, uint64_t gpa, uint64_t object, uint32_t w, uint32_t h,
                            uint64_t offset, uint32_t format, uint32_t flags) {
  memset(guest_ptr(TG_SC_TB), 0, 128);
  NV("nvnTextureBuilderSetDevice", TG_SC_TB, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnTextureBuilderSetDefaults", TG_SC_TB, 0, 0, 0, 0, 0);
  NV("nvnTextureBuilderSetTarget", TG_SC_TB, 1, 0, 0, 0, 0);
  NV("nvnTextureBuilderSetFormat", TG_SC_TB, format, 0, 0, 0, 0);
  NV("nvnTextureBuilderSetSize2D", TG_SC_TB, w, h, 0, 0, 0);
  if (flags) NV("nvnTextureBuilderSetFlags", TG_SC_TB, flags, 0, 0, 0, 0);
  NV("nvnTextureBuilderSetStorage", TG_SC_TB, TG_SC_POOL, offset, 0, 0, 0);
  memset(guest_ptr(object), 0, 192);
  CHECK(ctx, NV("nvnTextureInitialize", object, TG_SC_TB, 0, 0, 0, 0) == 1, "nvnTextureInitialize %ux%u", w, h);
}

/* An RGBA8 texture (format 37) with the texture flags `flags`. */
static void make_texture_flags(guest_context *ctx, uint64_t gpa, uint64_t object, uint32_t w, uint32_t h,
                               uint64_t offset, uint32_t flags) {
  make_texture_as(ctx, gpa, object, w, h, offset, 37, flags);
}

/* A sampled texture (no flags). */
static void make_texture(guest_context *ctx, uint64_t gpa, uint64_t object, uint32_t w, uint32_t h, uint64_t offset) {
  make_texture_flags(ctx, gpa, object, w, h, offset, 0);
}

/* Sets the scene up, then `frames` times: clear, draw the triangle, present
 * the window's texture; then Finish. */
static void nvn_scene(guest_context *ctx, int frames) {
  const uint64_t gpa = nvn_lookup(ctx, G64(FX_MAIN_fx_main_imports), "nvnDeviceGetProcAddress", 0);
  ctx->x[1] = TG_SC_HEAP_SIZE;
  CHECK(ctx, (uint32_t)kt_svc(ctx, 0x01) == 0, "SetHeapSize");
  const uint64_t heap = ctx->x[1];
  memset(guest_ptr(TG_SC), 0, 0x700);
  CHECK(ctx, NV("nvnDeviceInitialize", TG_SC_DEVICE, 0, 0, 0, 0, 0) == 1, "nvnDeviceInitialize failed");
  NV("nvnQueueBuilderSetDevice", TG_SC_QB, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnQueueBuilderSetDefaults", TG_SC_QB, 0, 0, 0, 0, 0);
  CHECK(ctx, NV("nvnQueueInitialize", TG_SC_QUEUE, TG_SC_QB, 0, 0, 0, 0) == 1, "nvnQueueInitialize failed");
  NV("nvnMemoryPoolBuilderSetDevice", TG_SC_POOLB, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnMemoryPoolBuilderSetDefaults", TG_SC_POOLB, 0, 0, 0, 0, 0);
  NV("nvnMemoryPoolBuilderSetStorage", TG_SC_POOLB, heap, TG_SC_HEAP_SIZE, 0, 0, 0);
  CHECK(ctx, NV("nvnMemoryPoolInitialize", TG_SC_POOL, TG_SC_POOLB, 0, 0, 0, 0) == 1, "nvnMemoryPoolInitialize");
  const uint64_t base = NV("nvnMemoryPoolGetBufferAddress", TG_SC_POOL, 0, 0, 0, 0, 0);

  /* Programs. */
  put_program(base + TG_SCP_VS, base + TG_SCP_VS_CTL, tg_scene_vs, TG_SCENE_VS_WORDS, 1, 0);
  put_program(base + TG_SCP_FS, base + TG_SCP_FS_CTL, tg_scene_fs, TG_SCENE_FS_WORDS, 5, 0xF);
  CHECK(ctx, NV("nvnProgramInitialize", TG_SC_PROG, TG_SC_DEVICE, 0, 0, 0, 0) == 1, "nvnProgramInitialize");
  G64(TG_SC_STAGES) = base + TG_SCP_VS;
  G64(TG_SC_STAGES + 8) = base + TG_SCP_VS_CTL;
  G64(TG_SC_STAGES + 16) = base + TG_SCP_FS;
  G64(TG_SC_STAGES + 24) = base + TG_SCP_FS_CTL;
  NV("nvnProgramSetShaders", TG_SC_PROG, 2, TG_SC_STAGES, 0, 0, 0);

  /* Three vertices {x, y, u, v}: a triangle in the middle of the window. */
  const float verts[12] = {-0.5f, -0.5f, 0.0f, 1.0f, 0.5f, -0.5f, 1.0f, 1.0f, 0.0f, 0.5f, 0.5f, 0.0f};
  memcpy(guest_ptr(base + TG_SCP_VERTS), verts, sizeof verts);
  /* Attribute words: NVN vertex format 22 (two 32-bit floats), stream 0,
   * byte offsets 0 and 8; stream 0: stride 16, no divisor. */
  G32(TG_SC_ATTRS) = 22 | (0 << 8) | (0 << 13);
  G32(TG_SC_ATTRS + 4) = 22 | (0 << 8) | (8 << 13);
  G32(TG_SC_STREAM) = 16;
  G32(TG_SC_STREAM + 4) = 0;

  /* The 64 x 64 texture: its left half orange, its right half green. */
  uint32_t *texels = (uint32_t *)guest_ptr(base + TG_SCP_TEXELS);
  for (uint32_t y = 0; y < 64; y++)
    for (uint32_t x = 0; x < 64; x++) texels[y * 64 + x] = x < 32 ? TG_SCENE_LEFT : TG_SCENE_RIGHT;
  make_texture(ctx, gpa, TG_SC_TEX, 64, 64, TG_SCP_TEX);
  int32_t *region = (int32_t *)guest_ptr(TG_SC_REGION);
  region[0] = region[1] = region[2] = 0;
  region[3] = 64;
  region[4] = 64;
  region[5] = 1;
  NV("nvnTextureWriteTexels", TG_SC_TEX, 0, TG_SC_REGION, base + TG_SCP_TEXELS, 0, 0);
  make_texture_flags(ctx, gpa, TG_SC_TARGET, TG_SCENE_W, TG_SCENE_H, TG_SCP_TARGET, TG_TEX_RENDER_TARGET);

  /* Texture pool slot 1 holds the texture; sampler pool slot 0 the default sampler. */
  CHECK(ctx, NV("nvnTexturePoolInitialize", TG_SC_TPOOL, TG_SC_POOL, TG_SCP_TPOOL, 4, 0, 0) == 1, "texture pool");
  CHECK(ctx, NV("nvnSamplerPoolInitialize", TG_SC_SPOOL, TG_SC_POOL, TG_SCP_SPOOL, 4, 0, 0) == 1, "sampler pool");
  NV("nvnTexturePoolRegisterTexture", TG_SC_TPOOL, 1, TG_SC_TEX, 0, 0, 0);
  NV("nvnSamplerBuilderSetDevice", TG_SC_SB, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnSamplerBuilderSetDefaults", TG_SC_SB, 0, 0, 0, 0, 0);
  NV("nvnSamplerPoolRegisterSamplerBuilder", TG_SC_SPOOL, 0, TG_SC_SB, 0, 0, 0);
  const uint64_t handle = NV("nvnDeviceGetTextureHandle", TG_SC_DEVICE, 1, 0, 0, 0, 0);

  /* The window over the target texture. */
  G64(TG_SC_TEXLIST) = TG_SC_TARGET;
  NV("nvnWindowBuilderSetDevice", TG_SC_WB, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnWindowBuilderSetDefaults", TG_SC_WB, 0, 0, 0, 0, 0);
  NV("nvnWindowBuilderSetTextures", TG_SC_WB, 1, TG_SC_TEXLIST, 0, 0, 0);
  CHECK(ctx, NV("nvnWindowInitialize", TG_SC_WINDOW, TG_SC_WB, 0, 0, 0, 0) == 1, "nvnWindowInitialize failed");

  /* One command list: targets, clear, state, the draw. */
  NV("nvnCommandBufferInitialize", TG_SC_CMDBUF, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnCommandBufferAddCommandMemory", TG_SC_CMDBUF, TG_SC_POOL, TG_SCP_CMD, 0x40000, 0, 0);
  NV("nvnCommandBufferBeginRecording", TG_SC_CMDBUF, 0, 0, 0, 0, 0);
  G64(TG_SC_TARGETS) = TG_SC_TARGET;
  NV("nvnCommandBufferSetRenderTargets", TG_SC_CMDBUF, 1, TG_SC_TARGETS, 0, 0, 0);
  NV("nvnCommandBufferSetViewport", TG_SC_CMDBUF, 0, 0, TG_SCENE_W, TG_SCENE_H, 0);
  NV("nvnCommandBufferSetScissor", TG_SC_CMDBUF, 0, 0, TG_SCENE_W, TG_SCENE_H, 0);
  float *colour = (float *)guest_ptr(TG_SC_COLOUR);
  for (int i = 0; i < 4; i++) colour[i] = (float)((TG_SCENE_CLEAR >> (8 * i)) & 0xFF) / 255.0f;
  NV("nvnCommandBufferClearColor", TG_SC_CMDBUF, 0, TG_SC_COLOUR, 0xF, 0, 0);
  NV("nvnCommandBufferBindProgram", TG_SC_CMDBUF, TG_SC_PROG, 0x3, 0, 0, 0);
  NV("nvnCommandBufferBindVertexAttribState", TG_SC_CMDBUF, 2, TG_SC_ATTRS, 0, 0, 0);
  NV("nvnCommandBufferBindVertexStreamState", TG_SC_CMDBUF, 1, TG_SC_STREAM, 0, 0, 0);
  NV("nvnCommandBufferBindVertexBuffer", TG_SC_CMDBUF, 0, base + TG_SCP_VERTS, sizeof verts, 0, 0);
  NV("nvnCommandBufferSetTexturePool", TG_SC_CMDBUF, TG_SC_TPOOL, 0, 0, 0, 0);
  NV("nvnCommandBufferSetSamplerPool", TG_SC_CMDBUF, TG_SC_SPOOL, 0, 0, 0, 0);
  NV("nvnCommandBufferBindTexture", TG_SC_CMDBUF, 1, 0, handle, 0, 0);
  NV("nvnCommandBufferDrawArrays", TG_SC_CMDBUF, 4, 0, 3, 0, 0);
  G64(TG_SC_HANDLES) = NV("nvnCommandBufferEndRecording", TG_SC_CMDBUF, 0, 0, 0, 0, 0);
  CHECK(ctx, G64(TG_SC_HANDLES) != 0, "nvnCommandBufferEndRecording gave no list");

  for (int i = 0; frames < 0 || i < frames; i++) {
    NV("nvnQueueSubmitCommands", TG_SC_QUEUE, 1, TG_SC_HANDLES, 0, 0, 0);
    NV("nvnQueuePresentTexture", TG_SC_QUEUE, TG_SC_WINDOW, 0, 0, 0, 0);
    if (frames < 0) {
      if (i == 0) say(ctx, "testgame: scene: presenting until the runtime ends");
      ctx->x[0] = 16000000;
      kt_svc(ctx, 0x0B);
    }
  }
  NV("nvnQueueFinish", TG_SC_QUEUE, 0, 0, 0, 0, 0);
  say(ctx, "testgame: scene: a textured triangle drawn in each frame");
  say(ctx, "testgame: nvn: %d frames presented", frames);
}

/* ---- the transfer scenario ----
 * Uploads a 64 x 64 texture from a buffer, copies it into a second texture
 * mirrored vertically, draws a triangle with each, reads the second one back
 * into guest memory, reports a counter and fences the list; after waiting on
 * the fence the game checks the bytes it read back itself. Uses the scene's
 * programs, objects and pool layout. */
#define TG_TR_SYNC (TG_SC + 0x700)
#define TG_TR_REGION (TG_SC + 0x740)
#define TG_TR_COPY (TG_SC + 0x780)    /* the second texture, 192 */
#define TG_TRP_TEX2 0x90000ull     /* the mirrored copy's storage */
#define TG_TRP_BACK 0x600000ull    /* the readback, 16 KiB */
#define TG_TRP_REPORT 0x610000ull  /* the counter report, 16 bytes */
#define TG_TR_FRAMES 4

static uint32_t tr_texel(uint32_t x, uint32_t y) { return 0xFF800000u | (y * 4) << 8 | x * 4; }

/* x0..x7 are the arguments of the copy entry points. */
static uint64_t tr_call8(guest_context *ctx, uint64_t fn, const uint64_t a[8]) {
  for (int i = 0; i < 8; i++) ctx->x[i] = a[i];
  return call(ctx, fn, FX_MAIN_nnMain + 4);
}

static void nvn_transfer(guest_context *ctx) {
  const uint64_t gpa = nvn_lookup(ctx, G64(FX_MAIN_fx_main_imports), "nvnDeviceGetProcAddress", 0);
  ctx->x[1] = TG_SC_HEAP_SIZE;
  CHECK(ctx, (uint32_t)kt_svc(ctx, 0x01) == 0, "SetHeapSize");
  const uint64_t heap = ctx->x[1];
  memset(guest_ptr(TG_SC), 0, 0x800);
  CHECK(ctx, NV("nvnDeviceInitialize", TG_SC_DEVICE, 0, 0, 0, 0, 0) == 1, "nvnDeviceInitialize failed");
  NV("nvnQueueBuilderSetDevice", TG_SC_QB, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnQueueBuilderSetDefaults", TG_SC_QB, 0, 0, 0, 0, 0);
  CHECK(ctx, NV("nvnQueueInitialize", TG_SC_QUEUE, TG_SC_QB, 0, 0, 0, 0) == 1, "nvnQueueInitialize failed");
  NV("nvnMemoryPoolBuilderSetDevice", TG_SC_POOLB, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnMemoryPoolBuilderSetDefaults", TG_SC_POOLB, 0, 0, 0, 0, 0);
  NV("nvnMemoryPoolBuilderSetStorage", TG_SC_POOLB, heap, TG_SC_HEAP_SIZE, 0, 0, 0);
  CHECK(ctx, NV("nvnMemoryPoolInitialize", TG_SC_POOL, TG_SC_POOLB, 0, 0, 0, 0) == 1, "nvnMemoryPoolInitialize");
  const uint64_t base = NV("nvnMemoryPoolGetBufferAddress", TG_SC_POOL, 0, 0, 0, 0, 0);
  put_program(base + TG_SCP_VS, base + TG_SCP_VS_CTL, tg_scene_vs, TG_SCENE_VS_WORDS, 1, 0);
  put_program(base + TG_SCP_FS, base + TG_SCP_FS_CTL, tg_scene_fs, TG_SCENE_FS_WORDS, 5, 0xF);
  CHECK(ctx, NV("nvnProgramInitialize", TG_SC_PROG, TG_SC_DEVICE, 0, 0, 0, 0) == 1, "nvnProgramInitialize");
  const uint64_t stages[4] = {base + TG_SCP_VS, base + TG_SCP_VS_CTL, base + TG_SCP_FS, base + TG_SCP_FS_CTL};
  memcpy(guest_ptr(TG_SC_STAGES), stages, sizeof stages);
  NV("nvnProgramSetShaders", TG_SC_PROG, 2, TG_SC_STAGES, 0, 0, 0);
  /* Two triangles {x, y, u, v}: the upload on the left, its copy on the right. */
  const float verts[24] = {-0.9f, -0.5f, 0.0f, 1.0f, -0.1f, -0.5f, 1.0f, 1.0f, -0.5f, 0.5f, 0.5f, 0.0f,
                           0.1f,  -0.5f, 0.0f, 1.0f, 0.9f,  -0.5f, 1.0f, 1.0f, 0.5f,  0.5f, 0.5f, 0.0f};
  memcpy(guest_ptr(base + TG_SCP_VERTS), verts, sizeof verts);
  G32(TG_SC_ATTRS) = 22;
  G32(TG_SC_ATTRS + 4) = 22 | (8 << 13);
  G32(TG_SC_STREAM) = 16;

  /* The source texels live only in a buffer: the texture's own storage
   * stays zero, so only the upload can give it its picture. */
  uint32_t *texels = (uint32_t *)guest_ptr(base + TG_SCP_TEXELS);
  for (uint32_t y = 0; y < 64; y++)
    for (uint32_t x = 0; x < 64; x++) texels[y * 64 + x] = tr_texel(x, y);
  make_texture(ctx, gpa, TG_SC_TEX, 64, 64, TG_SCP_TEX);
  make_texture(ctx, gpa, TG_TR_COPY, 64, 64, TG_TRP_TEX2);
  const uint64_t copy = TG_TR_COPY;
  make_texture_flags(ctx, gpa, TG_SC_TARGET, TG_SCENE_W, TG_SCENE_H, TG_SCP_TARGET, TG_TEX_RENDER_TARGET);
  int32_t region[6] = {0, 0, 0, 64, 64, 1};
  memcpy(guest_ptr(TG_TR_REGION), region, sizeof region);

  CHECK(ctx, NV("nvnTexturePoolInitialize", TG_SC_TPOOL, TG_SC_POOL, TG_SCP_TPOOL, 4, 0, 0) == 1, "texture pool");
  CHECK(ctx, NV("nvnSamplerPoolInitialize", TG_SC_SPOOL, TG_SC_POOL, TG_SCP_SPOOL, 4, 0, 0) == 1, "sampler pool");
  NV("nvnTexturePoolRegisterTexture", TG_SC_TPOOL, 1, TG_SC_TEX, 0, 0, 0);
  NV("nvnTexturePoolRegisterTexture", TG_SC_TPOOL, 2, copy, 0, 0, 0);
  NV("nvnSamplerBuilderSetDevice", TG_SC_SB, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnSamplerBuilderSetDefaults", TG_SC_SB, 0, 0, 0, 0, 0);
  NV("nvnSamplerPoolRegisterSamplerBuilder", TG_SC_SPOOL, 0, TG_SC_SB, 0, 0, 0);
  const uint64_t handle_a = NV("nvnDeviceGetTextureHandle", TG_SC_DEVICE, 1, 0, 0, 0, 0);
  const uint64_t handle_b = NV("nvnDeviceGetTextureHandle", TG_SC_DEVICE, 2, 0, 0, 0, 0);
  G64(TG_SC_TEXLIST) = TG_SC_TARGET;
  NV("nvnWindowBuilderSetDevice", TG_SC_WB, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnWindowBuilderSetDefaults", TG_SC_WB, 0, 0, 0, 0, 0);
  NV("nvnWindowBuilderSetTextures", TG_SC_WB, 1, TG_SC_TEXLIST, 0, 0, 0);
  CHECK(ctx, NV("nvnWindowInitialize", TG_SC_WINDOW, TG_SC_WB, 0, 0, 0, 0) == 1, "nvnWindowInitialize failed");
  CHECK(ctx, NV("nvnSyncInitialize", TG_TR_SYNC, TG_SC_DEVICE, 0, 0, 0, 0) == 1, "nvnSyncInitialize failed");

  NV("nvnCommandBufferInitialize", TG_SC_CMDBUF, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnCommandBufferAddCommandMemory", TG_SC_CMDBUF, TG_SC_POOL, TG_SCP_CMD, 0x40000, 0, 0);
  NV("nvnCommandBufferBeginRecording", TG_SC_CMDBUF, 0, 0, 0, 0, 0);
  NV("nvnCommandBufferCopyBufferToTexture", TG_SC_CMDBUF, base + TG_SCP_TEXELS, TG_SC_TEX, 0, TG_TR_REGION, 0);
  const uint64_t mirror[8] = {TG_SC_CMDBUF, TG_SC_TEX, 0, TG_TR_REGION, copy, 0, TG_TR_REGION, 8};
  tr_call8(ctx, nvn_lookup(ctx, gpa, "nvnCommandBufferCopyTextureToTexture", 1), mirror);
  G64(TG_SC_TARGETS) = TG_SC_TARGET;
  NV("nvnCommandBufferSetRenderTargets", TG_SC_CMDBUF, 1, TG_SC_TARGETS, 0, 0, 0);
  NV("nvnCommandBufferSetViewport", TG_SC_CMDBUF, 0, 0, TG_SCENE_W, TG_SCENE_H, 0);
  NV("nvnCommandBufferSetScissor", TG_SC_CMDBUF, 0, 0, TG_SCENE_W, TG_SCENE_H, 0);
  float *colour = (float *)guest_ptr(TG_SC_COLOUR);
  for (int i = 0; i < 4; i++) colour[i] = (float)((TG_SCENE_CLEAR >> (8 * i)) & 0xFF) / 255.0f;
  NV("nvnCommandBufferClearColor", TG_SC_CMDBUF, 0, TG_SC_COLOUR, 0xF, 0, 0);
  NV("nvnCommandBufferBindProgram", TG_SC_CMDBUF, TG_SC_PROG, 0x3, 0, 0, 0);
  NV("nvnCommandBufferBindVertexAttribState", TG_SC_CMDBUF, 2, TG_SC_ATTRS, 0, 0, 0);
  NV("nvnCommandBufferBindVertexStreamState", TG_SC_CMDBUF, 1, TG_SC_STREAM, 0, 0, 0);
  NV("nvnCommandBufferBindVertexBuffer", TG_SC_CMDBUF, 0, base + TG_SCP_VERTS, sizeof verts, 0, 0);
  NV("nvnCommandBufferSetTexturePool", TG_SC_CMDBUF, TG_SC_TPOOL, 0, 0, 0, 0);
  NV("nvnCommandBufferSetSamplerPool", TG_SC_CMDBUF, TG_SC_SPOOL, 0, 0, 0, 0);
  NV("nvnCommandBufferBindTexture", TG_SC_CMDBUF, 1, 0, handle_a, 0, 0);
  NV("nvnCommandBufferDrawArrays", TG_SC_CMDBUF, 4, 0, 3, 0, 0);
  NV("nvnCommandBufferBindTexture", TG_SC_CMDBUF, 1, 0, handle_b, 0, 0);
  NV("nvnCommandBufferDrawArrays", TG_SC_CMDBUF, 4, 3, 3, 0, 0);
  NV("nvnCommandBufferCopyTextureToBuffer", TG_SC_CMDBUF, copy, 0, TG_TR_REGION, base + TG_TRP_BACK, 0);
  NV("nvnCommandBufferReportCounter", TG_SC_CMDBUF, 0, base + TG_TRP_REPORT, 0, 0, 0);
  NV("nvnCommandBufferReportCounter", TG_SC_CMDBUF, 0, base + TG_TRP_REPORT + 32, 0, 0, 0);
  NV("nvnCommandBufferFenceSync", TG_SC_CMDBUF, TG_TR_SYNC, 0, 0, 0, 0);
  G64(TG_SC_HANDLES) = NV("nvnCommandBufferEndRecording", TG_SC_CMDBUF, 0, 0, 0, 0, 0);
  CHECK(ctx, G64(TG_SC_HANDLES) != 0, "nvnCommandBufferEndRecording gave no list");

  const uint32_t *back = (const uint32_t *)guest_ptr(base + TG_TRP_BACK);
  const uint64_t *report = (const uint64_t *)guest_ptr(base + TG_TRP_REPORT);
  for (int frame = 0; frame < TG_TR_FRAMES; frame++) {
    /* Each frame's readback must write these bytes again. */
    memset(guest_ptr(base + TG_TRP_BACK), 0, 64 * 64 * 4);
    memset(guest_ptr(base + TG_TRP_REPORT), 0xEE, 48);
    NV("nvnQueueSubmitCommands", TG_SC_QUEUE, 1, TG_SC_HANDLES, 0, 0, 0);
    NV("nvnQueuePresentTexture", TG_SC_QUEUE, TG_SC_WINDOW, 0, 0, 0, 0);
    NV("nvnSyncWait", TG_TR_SYNC, ~0ull, 0, 0, 0, 0);
    for (uint32_t y = 0; y < 64; y++)
      for (uint32_t x = 0; x < 64; x++)
        CHECK(ctx, back[y * 64 + x] == tr_texel(x, 63 - y),
              "transfer: frame %d: texel (%u, %u) read back as %08x, not the mirrored %08x", frame, x, y,
              back[y * 64 + x], tr_texel(x, 63 - y));
    CHECK(ctx, report[0] == 0 && report[1] != 0 && report[1] != 0xEEEEEEEEEEEEEEEEull,
          "transfer: frame %d: counter report %llx %llx", frame, (unsigned long long)report[0],
          (unsigned long long)report[1]);
    say(ctx, "testgame: transfer: frame %d reports %llu %llu", frame, (unsigned long long)report[1],
        (unsigned long long)report[5]);
  }
  NV("nvnQueueFinish", TG_SC_QUEUE, 0, 0, 0, 0, 0);
  say(ctx, "testgame: transfer: %d frames uploaded, mirrored, drawn and read back; the bytes match", TG_TR_FRAMES);
}

/* ---- the moving scene (frame interpolation) ----
 * The scene's textured quad turned and moved by a model transform that the
 * vertex program reads from uniform buffer 2 (a rigid 3 x 4 block, rows of
 * four floats, the fourth the translation): angle TG_IP_DEG degrees and x
 * TG_IP_STEP further at every game frame, presented at 30 frames a second.
 * Uniform buffer 3 holds a frame counter that steps by 1 and 2 in turn (so
 * that it never moves steadily) and that the program multiplies by zero.
 * Two command lists alternate, each with its own uniform buffers; the first
 * also draws a small quad, a draw that appears only every other frame.
 *
 * With TESTGAME_INTERP_TEXTURES set, the quad's texture changes with every
 * game frame: odd frames show a second texture (its left half blue, its
 * right half yellow) through the same texture-pool entry, which the game
 * rewrites for its next frame as soon as its frame's fence says the frame's
 * list was run, while the runtime may still be making that frame's
 * in-betweens. */
static const uint64_t tg_ip_vs[] = {
    0x001f8000fc0007e0ull, /* control word */
    0xefd8ff800807ff00ull, /* ALD R0, a[0x80], 2 words: the position .xy */
    0x4c9800140037ff06ull, /* MOV R6, c[5][0x0c]: row 0's translation */
    0x4c9800140077ff07ull, /* MOV R7, c[5][0x1c]: row 1's translation */
    0x001f8000fc0007e0ull, /* control word */
    0x4980031400070006ull, /* FFMA R6, R0, c[5][0x00], R6 */
    0x4980031400170106ull, /* FFMA R6, R1, c[5][0x04], R6 */
    0x4980039400470007ull, /* FFMA R7, R0, c[5][0x10], R7 */
    0x001f8000fc0007e0ull, /* control word */
    0x4980039400570107ull, /* FFMA R7, R1, c[5][0x14], R7 */
    0x4c98001400b7ff08ull, /* MOV R8, c[5][0x2c]: z, row 2's translation (0) */
    0x498004180007ff08ull, /* FFMA R8, RZ, c[6][0x00], R8: the counter, times 0 */
    0x001f8000fc0007e0ull, /* control word */
    0x0103f8000007f009ull, /* MOV32I R9, 0x3f800000 (w = 1.0) */
    0xeff1ff800707ff06ull, /* AST a[0x70], R6..R9: the position */
    0xefd8ff800907ff04ull, /* ALD R4, a[0x90], 2 words: texture coordinates */
    0x001f8000fc0007e0ull, /* control word */
    0xeff0ff800807ff04ull, /* AST a[0x80], R4..R5: generic output 0 .xy */
    0xe2400fffff87000full, /* BRA to itself: the end */
    0,
};
#define TG_IP_DEG 6.0
#define TG_IP_STEP 0.01f
#define TG_SCP_IPVS 0x5A000ull
#define TG_SCP_IPVS_CTL 0x5B000ull
#define TG_SCP_IPUB 0x6A000ull /* two blocks of 0x200: transform at 0, counter at 0x100 */
#define TG_SC_IPLISTS (TG_SC + 0x620)
#define TG_SC_IPSYNC (TG_SC + 0x640)
#define TG_SC_IPTEX (TG_SC + 0x680)   /* the second texture, 192 */
#define TG_SCP_IPTEX 0x74000ull       /* its storage */
#define TG_SCP_IPTEXELS 0x78000ull    /* its source texels, 16 KiB */
#define TG_IP_LEFT_B 0xFFF04020u      /* blue */
#define TG_IP_RIGHT_B 0xFF20E0F0u     /* yellow */

static uint64_t ip_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* The transform and counter of game frame f into block f % 2. */
static void ip_uniforms(uint64_t base, int f) {
  const double a = TG_IP_DEG * f * 3.14159265358979323846 / 180.0;
  float *m = (float *)guest_ptr(base + TG_SCP_IPUB + (uint64_t)(f % 2) * 0x200);
  const float c = (float)__builtin_cos(a), s = (float)__builtin_sin(a);
  const float t[12] = {c, -s, 0, -0.35f + TG_IP_STEP * (float)f, s, c, 0, 0, 0, 0, 1, 0};
  memcpy(m, t, sizeof t);
  m[64] = (float)(f / 2 * 3 + f % 2);
}

static void nvn_interp_scene(guest_context *ctx) {
  const long frames_env = getenv("TESTGAME_FRAMES") ? atol(getenv("TESTGAME_FRAMES")) : -1;
  /* Everything but the programs and the list as the scene sets it up. */
  nvn_scene(ctx, 0);
  const uint64_t gpa = nvn_lookup(ctx, G64(FX_MAIN_fx_main_imports), "nvnDeviceGetProcAddress", 0);
  const uint64_t base = NV("nvnMemoryPoolGetBufferAddress", TG_SC_POOL, 0, 0, 0, 0, 0);
  put_program(base + TG_SCP_IPVS, base + TG_SCP_IPVS_CTL, tg_ip_vs, sizeof tg_ip_vs / 8, 1, 0);
  G64(TG_SC_STAGES) = base + TG_SCP_IPVS;
  G64(TG_SC_STAGES + 8) = base + TG_SCP_IPVS_CTL;
  G64(TG_SC_STAGES + 16) = base + TG_SCP_FS;
  NV("nvnProgramSetShaders", TG_SC_PROG, 2, TG_SC_STAGES, 0, 0, 0);
  /* A quad of two triangles {x, y, u, v}, then the small quad. */
  const float verts[48] = {-0.25f, -0.25f, 0, 1, 0.25f, -0.25f, 1, 1, 0.25f, 0.25f, 1, 0,
                           -0.25f, -0.25f, 0, 1, 0.25f, 0.25f,  1, 0, -0.25f, 0.25f, 0, 0,
                           0.6f,  0.6f,  0, 1, 0.7f,  0.6f,  1, 1, 0.7f,  0.7f,  1, 0,
                           0.6f,  0.6f,  0, 1, 0.7f,  0.7f,  1, 0, 0.6f,  0.7f,  0, 0};
  memcpy(guest_ptr(base + TG_SCP_VERTS), verts, sizeof verts);
  const uint64_t handle = NV("nvnDeviceGetTextureHandle", TG_SC_DEVICE, 1, 0, 0, 0, 0);
  const char *textures_env = getenv("TESTGAME_INTERP_TEXTURES");
  const int textures = textures_env && *textures_env && strcmp(textures_env, "0") != 0;
  if (textures) {
    uint32_t *texels = (uint32_t *)guest_ptr(base + TG_SCP_IPTEXELS);
    for (uint32_t y = 0; y < 64; y++)
      for (uint32_t x = 0; x < 64; x++) texels[y * 64 + x] = x < 32 ? TG_IP_LEFT_B : TG_IP_RIGHT_B;
    make_texture(ctx, gpa, TG_SC_IPTEX, 64, 64, TG_SCP_IPTEX);
    NV("nvnTextureWriteTexels", TG_SC_IPTEX, 0, TG_SC_REGION, base + TG_SCP_IPTEXELS, 0, 0);
    CHECK(ctx, NV("nvnSyncInitialize", TG_SC_IPSYNC, TG_SC_DEVICE, 0, 0, 0, 0) == 1, "nvnSyncInitialize");
  }
  for (int l = 0; l < 2; l++) {
    const uint64_t ub = base + TG_SCP_IPUB + (uint64_t)l * 0x200;
    NV("nvnCommandBufferBeginRecording", TG_SC_CMDBUF, 0, 0, 0, 0, 0);
    NV("nvnCommandBufferSetRenderTargets", TG_SC_CMDBUF, 1, TG_SC_TARGETS, 0, 0, 0);
    NV("nvnCommandBufferSetViewport", TG_SC_CMDBUF, 0, 0, TG_SCENE_W, TG_SCENE_H, 0);
    NV("nvnCommandBufferSetScissor", TG_SC_CMDBUF, 0, 0, TG_SCENE_W, TG_SCENE_H, 0);
    NV("nvnCommandBufferClearColor", TG_SC_CMDBUF, 0, TG_SC_COLOUR, 0xF, 0, 0);
    NV("nvnCommandBufferBindProgram", TG_SC_CMDBUF, TG_SC_PROG, 0x3, 0, 0, 0);
    NV("nvnCommandBufferBindVertexAttribState", TG_SC_CMDBUF, 2, TG_SC_ATTRS, 0, 0, 0);
    NV("nvnCommandBufferBindVertexStreamState", TG_SC_CMDBUF, 1, TG_SC_STREAM, 0, 0, 0);
    NV("nvnCommandBufferBindVertexBuffer", TG_SC_CMDBUF, 0, base + TG_SCP_VERTS, sizeof verts, 0, 0);
    NV("nvnCommandBufferSetTexturePool", TG_SC_CMDBUF, TG_SC_TPOOL, 0, 0, 0, 0);
    NV("nvnCommandBufferSetSamplerPool", TG_SC_CMDBUF, TG_SC_SPOOL, 0, 0, 0, 0);
    NV("nvnCommandBufferBindTexture", TG_SC_CMDBUF, 1, 0, handle, 0, 0);
    NV("nvnCommandBufferBindUniformBuffer", TG_SC_CMDBUF, 0, 2, ub, 48, 0);
    NV("nvnCommandBufferBindUniformBuffer", TG_SC_CMDBUF, 0, 3, ub + 0x100, 16, 0);
    NV("nvnCommandBufferDrawArrays", TG_SC_CMDBUF, 4, 0, 6, 0, 0);
    if (l == 0) NV("nvnCommandBufferDrawArrays", TG_SC_CMDBUF, 4, 6, 6, 0, 0);
    if (textures) NV("nvnCommandBufferFenceSync", TG_SC_CMDBUF, TG_SC_IPSYNC, 0, 0, 0, 0);
    G64(TG_SC_IPLISTS + 8 * (uint64_t)l) = NV("nvnCommandBufferEndRecording", TG_SC_CMDBUF, 0, 0, 0, 0, 0);
  }
  say(ctx, "testgame: interp: a quad turning %.0f degrees a frame at 30 frames a second%s", TG_IP_DEG,
      textures ? ", its texture changing with every frame" : "");
  for (long f = 0; frames_env < 0 || f < frames_env; f++) {
    const uint64_t t0 = ip_now_ns();
    ip_uniforms(base, (int)f);
    NV("nvnQueueSubmitCommands", TG_SC_QUEUE, 1, TG_SC_IPLISTS + 8 * (uint64_t)(f % 2), 0, 0, 0);
    NV("nvnQueuePresentTexture", TG_SC_QUEUE, TG_SC_WINDOW, 0, 0, 0, 0);
    if (textures) {
      /* The frame's list has run once its fence is reached: the entry is
       * the next frame's from here on. */
      NV("nvnSyncWait", TG_SC_IPSYNC, ~0ull, 0, 0, 0, 0);
      NV("nvnTexturePoolRegisterTexture", TG_SC_TPOOL, 1, (f + 1) % 2 ? TG_SC_IPTEX : TG_SC_TEX, 0, 0, 0);
    }
    /* The game's own pacing: one frame every 33.3 ms. */
    const uint64_t spent = ip_now_ns() - t0;
    if (spent < 33333333u) {
      ctx->x[0] = 33333333u - spent;
      kt_svc(ctx, 0x0B);
    }
  }
  NV("nvnQueueFinish", TG_SC_QUEUE, 0, 0, 0, 0, 0);
  say(ctx, "testgame: interp: %ld frames presented", frames_env);
}

/* ---- the compute scenario ----
 * One dispatch of the compute program tg_cs_fill (testgame_programs.h) over
 * a storage buffer of TG_CS_WORDS words in the game's heap: once the game
 * has waited on its fence after the submitted list and finished the queue,
 * word i holds i * 3 + 1, and the word after the buffer is untouched. The
 * program's control section says where its code ends, so the runtime can
 * find the program's code by its hash in the game files and prepare it. */
#define TG_CS_WORDS 256u
#define TG_CS_FILL 0xEEEEEEEEu
#define TG_CC (TG_DATA)
#define TG_CC_DEVICE (TG_CC + 0x000)
#define TG_CC_QUEUE (TG_CC + 0x040)
#define TG_CC_QB (TG_CC + 0x080)
#define TG_CC_POOLB (TG_CC + 0x0C0)
#define TG_CC_POOL (TG_CC + 0x100)
#define TG_CC_CMDBUF (TG_CC + 0x140)
#define TG_CC_PROG (TG_CC + 0x180)
#define TG_CC_STAGES (TG_CC + 0x1C0) /* 1 x {code, control} */
#define TG_CC_SYNC (TG_CC + 0x1E0)
#define TG_CC_HANDLES (TG_CC + 0x200)
#define TG_CC_HEAP_SIZE 0x400000ull
#define TG_CCP_CMD 0x0ull       /* command memory, 64 KiB */
#define TG_CCP_CS 0x10000ull    /* the compute code */
#define TG_CCP_CTRL 0x11000ull  /* its control section */
#define TG_CCP_BUF 0x20000ull   /* the storage buffer */

static void nvn_compute(guest_context *ctx) {
  const uint64_t gpa = nvn_lookup(ctx, G64(FX_MAIN_fx_main_imports), "nvnDeviceGetProcAddress", 0);
  ctx->x[1] = TG_CC_HEAP_SIZE;
  CHECK(ctx, (uint32_t)kt_svc(ctx, 0x01) == 0, "SetHeapSize");
  const uint64_t heap = ctx->x[1];
  memset(guest_ptr(TG_CC), 0, 0x240);
  CHECK(ctx, NV("nvnDeviceInitialize", TG_CC_DEVICE, 0, 0, 0, 0, 0) == 1, "nvnDeviceInitialize failed");
  NV("nvnQueueBuilderSetDevice", TG_CC_QB, TG_CC_DEVICE, 0, 0, 0, 0);
  NV("nvnQueueBuilderSetDefaults", TG_CC_QB, 0, 0, 0, 0, 0);
  CHECK(ctx, NV("nvnQueueInitialize", TG_CC_QUEUE, TG_CC_QB, 0, 0, 0, 0) == 1, "nvnQueueInitialize failed");
  NV("nvnMemoryPoolBuilderSetDevice", TG_CC_POOLB, TG_CC_DEVICE, 0, 0, 0, 0);
  NV("nvnMemoryPoolBuilderSetDefaults", TG_CC_POOLB, 0, 0, 0, 0, 0);
  NV("nvnMemoryPoolBuilderSetStorage", TG_CC_POOLB, heap, TG_CC_HEAP_SIZE, 0, 0, 0);
  CHECK(ctx, NV("nvnMemoryPoolInitialize", TG_CC_POOL, TG_CC_POOLB, 0, 0, 0, 0) == 1, "nvnMemoryPoolInitialize");
  const uint64_t base = NV("nvnMemoryPoolGetBufferAddress", TG_CC_POOL, 0, 0, 0, 0, 0);

  /* The program: compute code without a header, and its control section. */
  copy_words(base + TG_CCP_CS, tg_cs_fill, TG_CS_FILL_WORDS);
  tg_compute_control((uint8_t *)guest_ptr(base + TG_CCP_CTRL), TG_CS_FILL_WORDS);
  CHECK(ctx, NV("nvnProgramInitialize", TG_CC_PROG, TG_CC_DEVICE, 0, 0, 0, 0) == 1, "nvnProgramInitialize");
  G64(TG_CC_STAGES) = base + TG_CCP_CS;
  G64(TG_CC_STAGES + 8) = base + TG_CCP_CTRL;
  NV("nvnProgramSetShaders", TG_CC_PROG, 1, TG_CC_STAGES, 0, 0, 0);
  uint32_t *words = (uint32_t *)guest_ptr(base + TG_CCP_BUF);
  for (uint32_t i = 0; i <= TG_CS_WORDS; i++) words[i] = TG_CS_FILL;

  /* One list: the program, storage slot 0 of the compute stage, the dispatch. */
  NV("nvnCommandBufferInitialize", TG_CC_CMDBUF, TG_CC_DEVICE, 0, 0, 0, 0);
  NV("nvnCommandBufferAddCommandMemory", TG_CC_CMDBUF, TG_CC_POOL, TG_CCP_CMD, 0x10000, 0, 0);
  NV("nvnCommandBufferBeginRecording", TG_CC_CMDBUF, 0, 0, 0, 0, 0);
  NV("nvnCommandBufferBindProgram", TG_CC_CMDBUF, TG_CC_PROG, 0x20, 0, 0, 0);
  NV("nvnCommandBufferBindStorageBuffer", TG_CC_CMDBUF, 5, 0, base + TG_CCP_BUF, TG_CS_WORDS * 4, 0);
  NV("nvnCommandBufferDispatchCompute", TG_CC_CMDBUF, TG_CS_WORDS / TG_CS_LOCAL_X, 1, 1, 0, 0);
  G64(TG_CC_HANDLES) = NV("nvnCommandBufferEndRecording", TG_CC_CMDBUF, 0, 0, 0, 0, 0);
  CHECK(ctx, G64(TG_CC_HANDLES) != 0, "nvnCommandBufferEndRecording gave no list");
  NV("nvnQueueSubmitCommands", TG_CC_QUEUE, 1, TG_CC_HANDLES, 0, 0, 0);
  CHECK(ctx, NV("nvnSyncInitialize", TG_CC_SYNC, TG_CC_DEVICE, 0, 0, 0, 0) == 1, "nvnSyncInitialize");
  NV("nvnQueueFenceSync", TG_CC_QUEUE, TG_CC_SYNC, 0, 0, 0, 0);
  NV("nvnQueueFlush", TG_CC_QUEUE, 0, 0, 0, 0, 0);
  NV("nvnSyncWait", TG_CC_SYNC, ~0ull, 0, 0, 0, 0);
  /* With GPU overlap the runtime waits a frame's fence one frame late; the
   * queue's finish waits for everything. */
  NV("nvnQueueFinish", TG_CC_QUEUE, 0, 0, 0, 0, 0);

  for (uint32_t i = 0; i < TG_CS_WORDS; i++)
    CHECK(ctx, words[i] == i * 3 + 1, "compute: word %u holds %08x, not %u", i, words[i], i * 3 + 1);
  CHECK(ctx, words[TG_CS_WORDS] == TG_CS_FILL, "compute: the word after the buffer holds %08x", words[TG_CS_WORDS]);
  say(ctx, "testgame: compute: %u words of gid * 3 + 1 in guest memory", TG_CS_WORDS);
  kt_svc(ctx, 0x07); /* ExitProcess */
  fail(ctx, "ExitProcess returned");
}

/* ---- the storage scenario ----
 * Compute output that the CPU and later draws both read, in a memory pool
 * whose storage the runtime may snapshot (CPU and GPU cached, flags 0x24).
 * Two sets of buffers alternate with the frames (the game keeps each set
 * until its frame's fence was waited): in frame f the CPU writes the input
 * words f * 1000 + i + 1, one list dispatches tg_cs_step over them into the
 * output words (in * 3 + 1), draws a triangle over a 256 x 1 target of
 * unsigned integers whose fragments read the output word of their column
 * (tg_readout_fs), copies that target into guest memory, draws the scene's
 * triangle into the window's texture and fences; the game presents and
 * waits on the fence. The runtime waits a frame's fence one frame late at
 * most, so after frame f's wait the game checks frame f - 1: the output
 * words as the CPU reads them and the copy of what the draw read. Runs
 * TESTGAME_FRAMES frames (default 40), then finishes the queue and checks
 * the last frame. */
#define TG_ST (TG_SC + 0x800)
#define TG_ST_POOLB (TG_ST + 0x000)
#define TG_ST_POOL (TG_ST + 0x040)
#define TG_ST_CSPROG (TG_ST + 0x080)
#define TG_ST_RDPROG (TG_ST + 0x0C0)
#define TG_ST_STAGES (TG_ST + 0x100)   /* the readout program's 2 x {code, control} */
#define TG_ST_CSSTAGE (TG_ST + 0x120)  /* the compute program's {code, control} */
#define TG_ST_SYNC (TG_ST + 0x140)
#define TG_ST_TARGET (TG_ST + 0x180)   /* two targets of 192 bytes */
#define TG_ST_REGION (TG_ST + 0x300)
#define TG_ST_TARGETS (TG_ST + 0x320)  /* one target list per set */
#define TG_ST_LISTS (TG_ST + 0x340)
/* Offsets in the scene's pool. */
#define TG_STP_CS 0x700000ull
#define TG_STP_CS_CTL 0x701000ull
#define TG_STP_RDFS 0x702000ull
#define TG_STP_RDFS_CTL 0x703000ull
#define TG_STP_TARGET 0x704000ull   /* the targets' storage, a page each */
#define TG_STP_BACK 0x706000ull     /* the copies of the targets, a page each */
/* The storage pool: at this offset of the game's heap, a set of buffers every
 * 0x2000 bytes, the input words on its first page and the output words on
 * its second. */
#define TG_ST_HEAP_AT 0x1000000ull
#define TG_ST_POOL_SIZE 0x10000ull
#define TG_ST_WORDS 256u
#define TG_ST_FILL 0xEEEEEEEEu

static uint32_t st_input(long f, uint32_t i) { return (uint32_t)f * 1000u + i + 1u; }

/* Frame f's results in set f % 2, as the CPU reads them. */
static void st_check(guest_context *ctx, uint64_t pool, uint64_t base, long f) {
  const uint32_t *out = (const uint32_t *)guest_ptr(pool + (uint64_t)(f % 2) * 0x2000 + 0x1000);
  const uint32_t *back = (const uint32_t *)guest_ptr(base + TG_STP_BACK + (uint64_t)(f % 2) * 0x1000);
  for (uint32_t i = 0; i < TG_ST_WORDS; i++) {
    const uint32_t want = st_input(f, i) * 3u + 1u;
    CHECK(ctx, out[i] == want, "storage: frame %ld: output word %u holds %u, not %u", f, i, out[i], want);
    CHECK(ctx, back[i] == want, "storage: frame %ld: the draw read %u in column %u, not %u", f, back[i], i, want);
  }
}

static void nvn_storage(guest_context *ctx) {
  const long frames = getenv("TESTGAME_FRAMES") && atol(getenv("TESTGAME_FRAMES")) > 1 ? atol(getenv("TESTGAME_FRAMES"))
                                                                                          : 40;
  /* The scene's objects, programs and pool; its list is not used. */
  nvn_scene(ctx, 0);
  const uint64_t gpa = nvn_lookup(ctx, G64(FX_MAIN_fx_main_imports), "nvnDeviceGetProcAddress", 0);
  const uint64_t base = NV("nvnMemoryPoolGetBufferAddress", TG_SC_POOL, 0, 0, 0, 0, 0);
  memset(guest_ptr(TG_ST), 0, 0x360);

  /* The storage pool inside the game's heap, initialised after the scene's
   * pool over the whole heap: its flags are the ones of these bytes. */
  NV("nvnMemoryPoolBuilderSetDevice", TG_ST_POOLB, TG_SC_DEVICE, 0, 0, 0, 0);
  NV("nvnMemoryPoolBuilderSetDefaults", TG_ST_POOLB, 0, 0, 0, 0, 0);
  NV("nvnMemoryPoolBuilderSetFlags", TG_ST_POOLB, 0x24, 0, 0, 0, 0);
  NV("nvnMemoryPoolBuilderSetStorage", TG_ST_POOLB, base + TG_ST_HEAP_AT, TG_ST_POOL_SIZE, 0, 0, 0);
  CHECK(ctx, NV("nvnMemoryPoolInitialize", TG_ST_POOL, TG_ST_POOLB, 0, 0, 0, 0) == 1, "storage pool");
  const uint64_t pool = NV("nvnMemoryPoolGetBufferAddress", TG_ST_POOL, 0, 0, 0, 0, 0);
  CHECK(ctx, pool == base + TG_ST_HEAP_AT, "storage pool at %llx, not %llx", (unsigned long long)pool,
        (unsigned long long)(base + TG_ST_HEAP_AT));
  for (uint32_t i = 0; i < 2 * 0x2000 / 4; i++) G32(pool + 4 * (uint64_t)i) = (int32_t)TG_ST_FILL;

  /* The programs. */
  copy_words(base + TG_STP_CS, tg_cs_step, TG_CS_STEP_WORDS);
  tg_compute_control((uint8_t *)guest_ptr(base + TG_STP_CS_CTL), TG_CS_STEP_WORDS);
  CHECK(ctx, NV("nvnProgramInitialize", TG_ST_CSPROG, TG_SC_DEVICE, 0, 0, 0, 0) == 1, "compute program");
  G64(TG_ST_CSSTAGE) = base + TG_STP_CS;
  G64(TG_ST_CSSTAGE + 8) = base + TG_STP_CS_CTL;
  NV("nvnProgramSetShaders", TG_ST_CSPROG, 1, TG_ST_CSSTAGE, 0, 0, 0);
  put_program(base + TG_STP_RDFS, base + TG_STP_RDFS_CTL, tg_readout_fs, TG_READOUT_FS_WORDS, 5, 0x1);
  CHECK(ctx, NV("nvnProgramInitialize", TG_ST_RDPROG, TG_SC_DEVICE, 0, 0, 0, 0) == 1, "readout program");
  const uint64_t stages[4] = {base + TG_SCP_VS, base + TG_SCP_VS_CTL, base + TG_STP_RDFS, base + TG_STP_RDFS_CTL};
  memcpy(guest_ptr(TG_ST_STAGES), stages, sizeof stages);
  NV("nvnProgramSetShaders", TG_ST_RDPROG, 2, TG_ST_STAGES, 0, 0, 0);

  /* Vertices {x, y, u, v}: the scene's triangle, then one over the whole
   * readout target. */
  const float verts[24] = {-0.5f, -0.5f, 0.0f, 1.0f, 0.5f, -0.5f, 1.0f, 1.0f, 0.0f, 0.5f, 0.5f, 0.0f,
                           -1.0f, -1.0f, 0.0f, 0.0f, 3.0f, -1.0f, 0.0f, 0.0f, -1.0f, 3.0f, 0.0f, 0.0f};
  memcpy(guest_ptr(base + TG_SCP_VERTS), verts, sizeof verts);
  /* The readout targets: 256 x 1 unsigned 32-bit integers (NVN format 11). */
  for (int k = 0; k < 2; k++)
    make_texture_as(ctx, gpa, TG_ST_TARGET + 0xC0 * (uint64_t)k, TG_ST_WORDS, 1, TG_STP_TARGET + 0x1000 * (uint64_t)k,
                    11, 0);
  int32_t region[6] = {0, 0, 0, (int32_t)TG_ST_WORDS, 1, 1};
  memcpy(guest_ptr(TG_ST_REGION), region, sizeof region);
  CHECK(ctx, NV("nvnSyncInitialize", TG_ST_SYNC, TG_SC_DEVICE, 0, 0, 0, 0) == 1, "nvnSyncInitialize");
  const uint64_t handle = NV("nvnDeviceGetTextureHandle", TG_SC_DEVICE, 1, 0, 0, 0, 0);

  for (int k = 0; k < 2; k++) {
    const uint64_t in = pool + (uint64_t)k * 0x2000, out = in + 0x1000, target = TG_ST_TARGET + 0xC0 * (uint64_t)k;
    NV("nvnCommandBufferBeginRecording", TG_SC_CMDBUF, 0, 0, 0, 0, 0);
    NV("nvnCommandBufferBindProgram", TG_SC_CMDBUF, TG_ST_CSPROG, 0x20, 0, 0, 0);
    NV("nvnCommandBufferBindStorageBuffer", TG_SC_CMDBUF, 5, 0, in, TG_ST_WORDS * 4, 0);
    NV("nvnCommandBufferBindStorageBuffer", TG_SC_CMDBUF, 5, 1, out, TG_ST_WORDS * 4, 0);
    NV("nvnCommandBufferDispatchCompute", TG_SC_CMDBUF, TG_ST_WORDS / TG_CS_LOCAL_X, 1, 1, 0, 0);
    G64(TG_ST_TARGETS + 8 * (uint64_t)k) = target;
    NV("nvnCommandBufferSetRenderTargets", TG_SC_CMDBUF, 1, TG_ST_TARGETS + 8 * (uint64_t)k, 0, 0, 0);
    NV("nvnCommandBufferSetViewport", TG_SC_CMDBUF, 0, 0, TG_ST_WORDS, 1, 0);
    NV("nvnCommandBufferSetScissor", TG_SC_CMDBUF, 0, 0, TG_ST_WORDS, 1, 0);
    NV("nvnCommandBufferBindProgram", TG_SC_CMDBUF, TG_ST_RDPROG, 0x3, 0, 0, 0);
    NV("nvnCommandBufferBindVertexAttribState", TG_SC_CMDBUF, 2, TG_SC_ATTRS, 0, 0, 0);
    NV("nvnCommandBufferBindVertexStreamState", TG_SC_CMDBUF, 1, TG_SC_STREAM, 0, 0, 0);
    NV("nvnCommandBufferBindVertexBuffer", TG_SC_CMDBUF, 0, base + TG_SCP_VERTS, sizeof verts, 0, 0);
    NV("nvnCommandBufferBindStorageBuffer", TG_SC_CMDBUF, 1, 0, out, TG_ST_WORDS * 4, 0);
    NV("nvnCommandBufferDrawArrays", TG_SC_CMDBUF, 4, 3, 3, 0, 0);
    NV("nvnCommandBufferCopyTextureToBuffer", TG_SC_CMDBUF, target, 0, TG_ST_REGION,
       base + TG_STP_BACK + 0x1000 * (uint64_t)k, 0);
    NV("nvnCommandBufferSetRenderTargets", TG_SC_CMDBUF, 1, TG_SC_TARGETS, 0, 0, 0);
    NV("nvnCommandBufferSetViewport", TG_SC_CMDBUF, 0, 0, TG_SCENE_W, TG_SCENE_H, 0);
    NV("nvnCommandBufferSetScissor", TG_SC_CMDBUF, 0, 0, TG_SCENE_W, TG_SCENE_H, 0);
    NV("nvnCommandBufferClearColor", TG_SC_CMDBUF, 0, TG_SC_COLOUR, 0xF, 0, 0);
    NV("nvnCommandBufferBindProgram", TG_SC_CMDBUF, TG_SC_PROG, 0x3, 0, 0, 0);
    NV("nvnCommandBufferSetTexturePool", TG_SC_CMDBUF, TG_SC_TPOOL, 0, 0, 0, 0);
    NV("nvnCommandBufferSetSamplerPool", TG_SC_CMDBUF, TG_SC_SPOOL, 0, 0, 0, 0);
    NV("nvnCommandBufferBindTexture", TG_SC_CMDBUF, 1, 0, handle, 0, 0);
    NV("nvnCommandBufferDrawArrays", TG_SC_CMDBUF, 4, 0, 3, 0, 0);
    NV("nvnCommandBufferFenceSync", TG_SC_CMDBUF, TG_ST_SYNC, 0, 0, 0, 0);
    G64(TG_ST_LISTS + 8 * (uint64_t)k) = NV("nvnCommandBufferEndRecording", TG_SC_CMDBUF, 0, 0, 0, 0, 0);
    CHECK(ctx, G64(TG_ST_LISTS + 8 * (uint64_t)k) != 0, "nvnCommandBufferEndRecording gave no list");
  }

  for (long f = 0; f < frames; f++) {
    uint32_t *in = (uint32_t *)guest_ptr(pool + (uint64_t)(f % 2) * 0x2000);
    for (uint32_t i = 0; i < TG_ST_WORDS; i++) in[i] = st_input(f, i);
    NV("nvnQueueSubmitCommands", TG_SC_QUEUE, 1, TG_ST_LISTS + 8 * (uint64_t)(f % 2), 0, 0, 0);
    NV("nvnQueuePresentTexture", TG_SC_QUEUE, TG_SC_WINDOW, 0, 0, 0, 0);
    NV("nvnSyncWait", TG_ST_SYNC, ~0ull, 0, 0, 0, 0);
    if (f >= 1) st_check(ctx, pool, base, f - 1);
  }
  NV("nvnQueueFinish", TG_SC_QUEUE, 0, 0, 0, 0, 0);
  st_check(ctx, pool, base, frames - 1);
  say(ctx, "testgame: storage: %ld frames of compute output read by the CPU and by the next draw; all match", frames);
}

/* ---- the two scenarios ---- */
static void boot_scenario(guest_context *ctx, uint32_t self) {
  const int32_t *order = (const int32_t *)guest_ptr(FX_SDK_fx_sdk_init_order);
  CHECK(ctx, order[0] == 1 && order[1] == 2 && G32(FX_MAIN_fx_main_init_ran) == 1,
        "module initialisers: sdk %d %d, main %d", order[0], order[1], G32(FX_MAIN_fx_main_init_ran));
  const int32_t marker = G32(FX_MAIN_fx_main_marker);
  G32(FX_MAIN_fx_main_marker) = 0x5AFE;

  put_text(TG_NAME, "sm:");
  ctx->x[1] = TG_NAME;
  CHECK(ctx, (uint32_t)kt_svc(ctx, 0x1F) == 0, "ConnectToNamedPort(sm:)");
  const uint32_t sm = (uint32_t)ctx->x[1];
  const uint64_t pid = 0;
  tg_req init = {.type = 4, .cmd = 0, .args = &pid, .args_size = 8};
  tg_reply r;
  ipc_ok(ctx, sm, &init, &r, "sm: Initialize");
  uint32_t denied = 0, time_u = 0, fs = 0;
  const uint32_t denied_rc = sm_get(ctx, sm, "hid:sys", &denied);
  CHECK(ctx, denied_rc == 0x1015 && !denied, "GetService hid:sys outside the access list: result %x", denied_rc);
  CHECK(ctx, sm_get(ctx, sm, "time:u", &time_u) == 0 && time_u, "GetService time:u");
  ipc_close(ctx, time_u);
  CHECK(ctx, sm_get(ctx, sm, "fsp-srv", &fs) == 0 && fs, "GetService fsp-srv");
  tg_req setproc = {.type = 4, .cmd = 1, .args = &pid, .args_size = 8};
  ipc_ok(ctx, fs, &setproc, &r, "SetCurrentProcess");
  say(ctx, "testgame: services: fsp-srv and time:u opened, hid:sys refused (%x)", denied_rc);

  uint32_t sfs = 0;
  const int saved = save_open(ctx, fs, &sfs);
  const int pass = ++tg_boots;
  say(ctx, "testgame: boot %d (marker %x at start)", pass, (unsigned)marker);
  CHECK(ctx, pass <= 2, "boot %d: the game reboots only once", pass);
  CHECK(ctx, pass == 1 || saved, "boot 2: the first boot's progress is not saved");
  CHECK(ctx, marker == 0, "boot %d: guest memory kept the marker %x", pass, (unsigned)marker);

  romfs_check(ctx, fs);
  time_check(ctx);
  threads_check(ctx, self);
  nvn_check(ctx);
  /* The scene, or with TESTGAME_COLOUR the window's own texture alone;
   * TESTGAME_BOOT_FRAMES presents more frames in each boot. */
  const char *colour = getenv("TESTGAME_COLOUR");
  const char *boot_frames = getenv("TESTGAME_BOOT_FRAMES");
  const int frames = boot_frames && atoi(boot_frames) > 0 ? atoi(boot_frames) : TG_FRAMES_PER_BOOT;
  if (colour && *colour)
    nvn_present(ctx, frames);
  else
    nvn_scene(ctx, frames);

  if (pass == 1) {
    save_write(ctx, sfs, saved);
    ipc_close(ctx, sfs);
    ipc_close(ctx, fs);
    CHECK(ctx, rt_request_reboot != 0, "the runtime takes no reboot request");
    say(ctx, "testgame: boot 1 done, requesting a reboot");
    rt_request_reboot(1);
    /* The reboot unwinds this thread from a kernel call. */
    for (;;) {
      ctx->x[0] = 5000000;
      kt_svc(ctx, 0x0B);
    }
  }
  save_verify(ctx, sfs);
  ipc_close(ctx, sfs);
  ipc_close(ctx, fs);
  say(ctx, "testgame: boot 2: guest memory was cleared and the save kept; all checks passed");
  kt_svc(ctx, 0x07); /* ExitProcess */
  fail(ctx, "ExitProcess returned");
}

/* The pad scenario: after every present the game reads its pad (id 0) the
 * way it does each frame, through nn::hid::GetNpadState, and reports the
 * buttons and the left stick of that frame. */
#define TG_PAD_RECORD (TG_HEAD)
#define TG_PAD_ID (TG_HEAD + 0x40)
static void pad_read(guest_context *ctx, int presented) {
  G32(TG_PAD_ID) = 0;
  memset(guest_ptr(TG_PAD_RECORD), 0xCC, 40);
  ctx->x[0] = TG_PAD_RECORD;
  ctx->x[1] = TG_PAD_ID;
  call(ctx, G64(FX_MAIN_fx_main_imports + 16), FX_MAIN_nnMain + 4);
  CHECK(ctx, G32(TG_PAD_RECORD + 32) == 1, "frame %d: pad 0 not connected (attributes %x)", presented,
        (unsigned)G32(TG_PAD_RECORD + 32));
  say(ctx, "testgame: pad frame %d buttons %#llx stick %d %d", presented,
      (unsigned long long)G64(TG_PAD_RECORD + 8), (int)G32(TG_PAD_RECORD + 16), (int)G32(TG_PAD_RECORD + 20));
}

static void pad_scenario(guest_context *ctx) {
  const char *n = getenv("TESTGAME_PAD_FRAMES");
  const int frames = n && atoi(n) > 0 ? atoi(n) : 120;
  say(ctx, "testgame: pad scenario, %d frames", frames);
  tg_after_present = pad_read;
  nvn_present(ctx, frames);
  tg_after_present = 0;
  kt_svc(ctx, 0x07); /* ExitProcess */
  fail(ctx, "ExitProcess returned");
}

/* The name scenario: after TESTGAME_NAME_AT presents (default 20) the game
 * asks for a name through the software keyboard, with TESTGAME_NAME_MAX as
 * its length limit (default 8) and TESTGAME_NAME_INITIAL (ASCII) as the
 * initial text, into a buffer of TESTGAME_NAME_SIZE bytes (default 96). It
 * reports the answer and its bytes, then presents until TESTGAME_NAME_FRAMES
 * (default 60) frames are shown and exits. The keyboard's record lives in
 * the file-data scratch. */
#define TG_KBD_ARG (TG_DATA)
#define TG_KBD_WORK (TG_DATA + 0x500)
#define TG_KBD_STRING (TG_DATA + 0x700)
#define TG_KBD_OUT (TG_DATA + 0x800)
/* The runtime's HLE registry binds a function name to its guest stub, as
 * the loader binds the game's imports. */
uint64_t tg_hle_register(const char *name, void (*fn)(guest_context *))
    __asm__("_Z12hle_registerPKcPFvP13guest_contextE") __attribute__((weak));
void (*tg_hle_lookup_impl(const char *name))(guest_context *) __asm__("_Z15hle_lookup_implPKc")
    __attribute__((weak));
static int tg_name_at = 20;

static void name_ask(guest_context *ctx, int presented) {
  if (presented != tg_name_at) return;
  const char *swkbd = "_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE";
  CHECK(ctx, tg_hle_register && tg_hle_lookup_impl, "no HLE registry in this runtime");
  const uint64_t show = tg_hle_register(swkbd, tg_hle_lookup_impl(swkbd));
  CHECK(ctx, show != 0, "the software keyboard has no stub");
  const char *max_env = getenv("TESTGAME_NAME_MAX"), *initial = getenv("TESTGAME_NAME_INITIAL");
  const char *size_env = getenv("TESTGAME_NAME_SIZE");
  const uint32_t max_len = max_env ? (uint32_t)atoi(max_env) : 8;
  uint64_t size = size_env ? (uint64_t)atoi(size_env) : 96;
  if (size > 0x100) size = 0x100;
  const uint32_t len = initial ? (uint32_t)strlen(initial) : 0;
  memset(guest_ptr(TG_DATA), 0, 0x900);
  memcpy((uint8_t *)guest_ptr(TG_KBD_ARG) + 940, &max_len, 4);
  const uint32_t offset = 0;
  memcpy((uint8_t *)guest_ptr(TG_KBD_ARG) + 960, &offset, 4);
  memcpy((uint8_t *)guest_ptr(TG_KBD_ARG) + 964, &len, 4);
  const uint64_t work = TG_KBD_WORK;
  memcpy((uint8_t *)guest_ptr(TG_KBD_ARG) + 1232, &work, 8);
  for (uint32_t i = 0; i < len && i < 0xFF; i++) {
    const uint16_t unit = (uint8_t)initial[i];
    memcpy((uint8_t *)guest_ptr(TG_KBD_WORK) + 2 * i, &unit, 2);
  }
  G64(TG_KBD_STRING) = TG_KBD_OUT;
  G64(TG_KBD_STRING + 8) = size;
  say(ctx, "testgame: name entry asks (max %u, initial \"%s\")", max_len, initial ? initial : "");
  ctx->x[0] = TG_KBD_STRING;
  ctx->x[1] = TG_KBD_ARG;
  call(ctx, show, FX_MAIN_nnMain + 4);
  const unsigned char *out = (const unsigned char *)guest_ptr(TG_KBD_OUT);
  /* The bytes in hex on a line of their own: a line holds 255 characters. */
  char hex[2 * 0x100 + 1] = "";
  for (uint64_t i = 0; i < size && i < 0x100 && out[i]; i++) snprintf(hex + 2 * i, 3, "%02x", out[i]);
  say(ctx, "testgame: name entry gave \"%.180s\" after frame %d", (const char *)out, presented);
  say(ctx, "testgame: name entry bytes [%.200s]", hex);
}

static void name_scenario(guest_context *ctx) {
  const char *at = getenv("TESTGAME_NAME_AT"), *n = getenv("TESTGAME_NAME_FRAMES");
  tg_name_at = at && atoi(at) > 0 ? atoi(at) : 20;
  const int frames = n && atoi(n) > tg_name_at ? atoi(n) : 60;
  say(ctx, "testgame: name scenario, %d frames", frames);
  tg_after_present = name_ask;
  nvn_present(ctx, frames);
  tg_after_present = 0;
  kt_svc(ctx, 0x07); /* ExitProcess */
  fail(ctx, "ExitProcess returned");
}

/* The font scenario: the game asks the shared-font service for each of the
 * six font types, the way it does at start, and reports what it was given:
 * the size and an FNV-1a hash of the bytes at the address. The fixture
 * modules import no nn::pl function, so the scenario binds the names as the
 * loader binds an import: a stub of the HLE registry (declared with the name
 * scenario), called through the guest dispatch. */
static uint64_t tg_hle_stub(guest_context *ctx, const char *name) {
  CHECK(ctx, tg_hle_lookup_impl && tg_hle_register, "the runtime has no HLE registry");
  void (*fn)(guest_context *) = tg_hle_lookup_impl(name);
  CHECK(ctx, fn != 0, "no HLE function %s", name);
  return tg_hle_register(name, fn);
}

static void font_scenario(guest_context *ctx) {
  const uint64_t addr_fn = tg_hle_stub(ctx, "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE");
  const uint64_t size_fn = tg_hle_stub(ctx, "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE");
  for (uint32_t type = 0; type < 6; type++) {
    ctx->x[0] = type;
    const uint64_t addr = call(ctx, addr_fn, FX_MAIN_nnMain + 4);
    ctx->x[0] = type;
    const uint64_t size = call(ctx, size_fn, FX_MAIN_nnMain + 4);
    CHECK(ctx, addr != 0 && size >= 12, "font type %u: address %llx, size %llu", (unsigned)type,
          (unsigned long long)addr, (unsigned long long)size);
    const uint8_t *p = (const uint8_t *)guest_ptr(addr);
    uint32_t h = 2166136261u;
    for (uint64_t i = 0; i < size; i++) h = (h ^ p[i]) * 16777619u;
    say(ctx, "testgame: font type %u: %llu bytes, fnv %08x", (unsigned)type, (unsigned long long)size, (unsigned)h);
  }
  kt_svc(ctx, 0x07); /* ExitProcess */
  fail(ctx, "ExitProcess returned");
}

/* Stores 1 through the pointer in x0, as translated code stores. */
__attribute__((noinline, no_sanitize("undefined"))) static void tg_fx_main_crash(guest_context *ctx) {
  volatile uint32_t *p = (volatile uint32_t *)guest_ptr(ctx->x[0]);
  *p = 1;
}

static void tg_nnMain(guest_context *ctx) {
  if (!rt_svc) return; /* a program without the kernel: nothing to play */
  const uint32_t self = (uint32_t)ctx->x[0];
  const char *scenario = getenv("TESTGAME_SCENARIO");
  if (!scenario || !*scenario || strcmp(scenario, "boot") == 0) {
    boot_scenario(ctx, self);
  } else if (strcmp(scenario, "frames") == 0) {
    say(ctx, "testgame: frames scenario");
    nvn_present(ctx, -1);
  } else if (strcmp(scenario, "scene") == 0) {
    say(ctx, "testgame: scene scenario");
    nvn_scene(ctx, -1);
  } else if (strcmp(scenario, "interp") == 0) {
    say(ctx, "testgame: interp scenario");
    nvn_interp_scene(ctx);
  } else if (strcmp(scenario, "compute") == 0) {
    say(ctx, "testgame: compute scenario");
    nvn_compute(ctx);
  } else if (strcmp(scenario, "storage") == 0) {
    say(ctx, "testgame: storage scenario");
    nvn_storage(ctx);
    kt_svc(ctx, 0x07); /* ExitProcess */
    fail(ctx, "ExitProcess returned");
  } else if (strcmp(scenario, "pad") == 0) {
    pad_scenario(ctx);
  } else if (strcmp(scenario, "name") == 0) {
    name_scenario(ctx);
  } else if (strcmp(scenario, "transfer") == 0) {
    say(ctx, "testgame: transfer scenario");
    nvn_transfer(ctx);
    kt_svc(ctx, 0x07); /* ExitProcess */
    fail(ctx, "ExitProcess returned");
  } else if (strcmp(scenario, "font") == 0) {
    say(ctx, "testgame: font scenario");
    font_scenario(ctx);
  } else if (strcmp(scenario, "crash") == 0) {
    say(ctx, "testgame: crash scenario: fx_main_crash writes through a null pointer");
    ctx->x[0] = 0;
    call(ctx, FX_MAIN_fx_main_crash, FX_MAIN_nnMain + 4);
    fail(ctx, "fx_main_crash returned");
  } else {
    fail(ctx, "unknown TESTGAME_SCENARIO %s", scenario);
  }
}

/* The tables: every function of every module, in address order. A function
 * added to a fixture module without a host function here fails to compile. */
#define ADDR(name, addr) addr,
#define FN(name, addr) tg_##name,
/* Host-only functions of the crash and watch scenarios (end of file), keyed
 * by spare guest addresses past the main module's last function. */
#define TG_EXTRA_FUNCS(X)                          \
  X(fx_store, FX_MAIN_fx_main_far + 0x100)         \
  X(fx_brk, FX_MAIN_fx_main_far + 0x110)           \
  X(fx_break, FX_MAIN_fx_main_far + 0x120)
#define DECL(name, addr) static void tg_##name(guest_context *ctx);
TG_EXTRA_FUNCS(DECL)
static const uint64_t main_addrs[] = {FX_MAIN_FUNCS(ADDR) TG_EXTRA_FUNCS(ADDR)};
static const guest_fn main_fns[] = {FX_MAIN_FUNCS(FN) TG_EXTRA_FUNCS(FN)};
static const uint64_t main_count = sizeof main_addrs / sizeof main_addrs[0];
static const uint64_t sdk_addrs[] = {FX_SDK_FUNCS(ADDR)};
static const guest_fn sdk_fns[] = {FX_SDK_FUNCS(FN)};
static const uint64_t sdk_count = sizeof sdk_addrs / sizeof sdk_addrs[0];
static const uint64_t sub_addrs[] = {FX_SUB_FUNCS(ADDR)};
static const guest_fn sub_fns[] = {FX_SUB_FUNCS(FN)};
static const uint64_t sub_count = sizeof sub_addrs / sizeof sub_addrs[0];

static const corvgame_tables_t tables = {
    .version = CORVGAME_TABLES_VERSION,
    .id = TESTGAME_ID,
    .module_count = 3,
    .modules = {{main_addrs, main_fns, &main_count, 0},
                {sdk_addrs, sdk_fns, &sdk_count, 0},
                {sub_addrs, sub_fns, &sub_count, 0}},
};

const corvgame_tables_t *corvgame_tables(void) { return &tables; }

/* Host start addresses of two functions, for host-name lookups. */
const void *testgame_host_fn(int which) {
  return which == 0 ? (const void *)tg_fx_main_add : (const void *)tg_fx_sdk_twice;
}

/* For the dispatch tests and benchmark: n calls of fx_main_add from translated code,
 * through the guest dispatch or (by_table) through a table of host
 * functions, the way a native library makes an indirect call; and the chain
 * of fx_main_chain_a/b with its tail calls through a table. */
/* A tail call from translated code to whatever ctx->pc holds. */
void testgame_dispatch(guest_context *ctx) { __attribute__((musttail)) return rt_dispatch(ctx); }

guest_fn testgame_ref_calls[4] = {tg_fx_main_add, tg_fx_main_add, tg_fx_main_add, tg_fx_main_add};
void testgame_bench_calls(guest_context *ctx, uint64_t n, int by_table) {
  for (uint64_t i = 0; i < n; i++) {
    ctx->x[0] = 1;
    ctx->x[1] = 2;
    if (by_table) testgame_ref_calls[i & 3](ctx);
    else call(ctx, FX_MAIN_fx_main_add, FX_MAIN_fx_main_use + 4);
  }
}

static void tg_ref_chain_a(guest_context *ctx);
static void tg_ref_chain_b(guest_context *ctx);
guest_fn testgame_ref_chain[2] = {tg_ref_chain_a, tg_ref_chain_b};
static void tg_ref_chain_a(guest_context *ctx) {
  if (ctx->x[0] == 0) return;
  chain_step(ctx, FX_MAIN_fx_main_chain_b);
  __attribute__((musttail)) return testgame_ref_chain[1](ctx);
}
static void tg_ref_chain_b(guest_context *ctx) {
  if (ctx->x[0] == 0) return;
  chain_step(ctx, FX_MAIN_fx_main_chain_a);
  __attribute__((musttail)) return testgame_ref_chain[0](ctx);
}

/* ---- kernel scenarios ----
 * Guest functions that the kernel tests run on real guest threads (their
 * addresses are routed to these functions by the tests). Each takes a block
 * in guest memory in x0 and talks to the kernel through rt_svc, the way
 * translated code turns an svc instruction into a call. rt_svc is weak so
 * that programs without the kernel can still load this library. */
#include <time.h>

void rt_svc(guest_context *ctx, uint32_t number, uint64_t pc) __attribute__((weak));

#define KT_WAITERS 0x40000000u
#define KT_SEQ __ATOMIC_SEQ_CST

static uint64_t kt_svc(guest_context *ctx, uint32_t number) {
  rt_svc(ctx, number, ctx->pc);
  return ctx->x[0];
}

static uint64_t kt_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* The console's user-space mutex: 0 free, else the owner's tag, with
 * KT_WAITERS set once somebody sleeps on it in the kernel. */
static void kt_lock(guest_context *ctx, uint64_t word, uint32_t tag) {
  uint32_t *w = (uint32_t *)guest_ptr(word);
  for (;;) {
    uint32_t cur = 0;
    if (__atomic_compare_exchange_n(w, &cur, tag, 0, KT_SEQ, KT_SEQ)) return;
    if (!(cur & KT_WAITERS) && !__atomic_compare_exchange_n(w, &cur, cur | KT_WAITERS, 0, KT_SEQ, KT_SEQ))
      continue;
    ctx->x[0] = cur & ~KT_WAITERS;
    ctx->x[1] = word;
    ctx->x[2] = tag;
    kt_svc(ctx, 0x1A);
    if ((__atomic_load_n(w, KT_SEQ) & ~KT_WAITERS) == tag) return;
  }
}

static void kt_unlock(guest_context *ctx, uint64_t word, uint32_t tag) {
  uint32_t cur = tag;
  if (__atomic_compare_exchange_n((uint32_t *)guest_ptr(word), &cur, 0, 0, KT_SEQ, KT_SEQ)) return;
  ctx->x[0] = word;
  kt_svc(ctx, 0x1B);
}

/* Condition wait; on success the kernel has handed the mutex back. */
static uint32_t kt_cv_wait(guest_context *ctx, uint64_t key, uint64_t mutex, uint32_t tag, int64_t timeout) {
  ctx->x[0] = mutex;
  ctx->x[1] = key;
  ctx->x[2] = tag;
  ctx->x[3] = (uint64_t)timeout;
  uint32_t r = (uint32_t)kt_svc(ctx, 0x1C);
  if (r != 0) kt_lock(ctx, mutex, tag);
  return r;
}

/* Signals only when a waiter announced itself through the key word. */
static void kt_cv_signal(guest_context *ctx, uint64_t key, int32_t count) {
  if (__atomic_load_n((uint32_t *)guest_ptr(key), KT_SEQ) == 0) return;
  ctx->x[0] = key;
  ctx->x[1] = (uint64_t)(int64_t)count;
  kt_svc(ctx, 0x1D);
}

/* Counter: block {u64 shared, u32 tag, u32 iterations}; shared {u32 mutex,
 * u32 pad, u64 count}. The increment is a plain read and write. */
void testgame_kt_counter(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint64_t shared = G64(blk);
  const uint32_t tag = (uint32_t)G32(blk + 8), n = (uint32_t)G32(blk + 12);
  volatile uint64_t *count = (volatile uint64_t *)guest_ptr(shared + 8);
  for (uint32_t i = 0; i < n; i++) {
    kt_lock(ctx, shared, tag);
    uint64_t v = *count;
    *count = v + 1;
    kt_unlock(ctx, shared, tag);
  }
}

/* Bounded buffer: block {u64 buffer, u32 tag, u32 items, u32 role (0
 * produce, 1 consume), u32 first value}; buffer {u32 mutex, u32 not_empty,
 * u32 not_full, i32 signal count, u32 capacity, u32 head, u32 size, u32 pad,
 * u64 sum, u32 slots[16]}. */
void testgame_kt_buffer(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint64_t b = G64(blk);
  const uint32_t tag = (uint32_t)G32(blk + 8), n = (uint32_t)G32(blk + 12), role = (uint32_t)G32(blk + 16);
  const uint32_t first = (uint32_t)G32(blk + 20);
  const uint64_t mutex = b, not_empty = b + 4, not_full = b + 8;
  const int32_t count = G32(b + 12);
  const uint32_t cap = (uint32_t)G32(b + 16);
  volatile uint32_t *head = (volatile uint32_t *)guest_ptr(b + 20), *size = (volatile uint32_t *)guest_ptr(b + 24);
  volatile uint64_t *sum = (volatile uint64_t *)guest_ptr(b + 32);
  volatile uint32_t *slots = (volatile uint32_t *)guest_ptr(b + 40);
  for (uint32_t i = 0; i < n; i++) {
    kt_lock(ctx, mutex, tag);
    if (role == 0) {
      while (*size == cap) kt_cv_wait(ctx, not_full, mutex, tag, -1);
      slots[(*head + *size) % cap] = first + i;
      *size = *size + 1;
      kt_cv_signal(ctx, not_empty, count);
    } else {
      while (*size == 0) kt_cv_wait(ctx, not_empty, mutex, tag, -1);
      *sum = *sum + slots[*head];
      *head = (*head + 1) % cap;
      *size = *size - 1;
      kt_cv_signal(ctx, not_full, count);
    }
    kt_unlock(ctx, mutex, tag);
  }
}

/* One condition wait, then its id into the wake log: block {u64 shared, u32
 * tag, u32 id}; shared {u32 mutex, u32 key, u32 logged, u32 log[16]}. */
void testgame_kt_cv_once(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint64_t s = G64(blk);
  const uint32_t tag = (uint32_t)G32(blk + 8), id = (uint32_t)G32(blk + 12);
  kt_lock(ctx, s, tag);
  kt_cv_wait(ctx, s + 4, s, tag, -1);
  uint32_t at = (uint32_t)G32(s + 8);
  G32(s + 12 + 4 * (at & 15)) = (int32_t)id;
  __atomic_store_n((uint32_t *)guest_ptr(s + 8), at + 1, KT_SEQ);
  kt_unlock(ctx, s, tag);
}

/* One kernel call from a guest thread: block {u32 number, u32 pad, u64
 * in[4], u64 out[3], u64 start ns, u64 end ns, u32 done}. */
void testgame_kt_svc_once(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  for (int i = 0; i < 4; i++) ctx->x[i] = G64(blk + 8 + 8 * i);
  G64(blk + 64) = kt_now_ns();
  kt_svc(ctx, (uint32_t)G32(blk));
  G64(blk + 72) = kt_now_ns();
  for (int i = 0; i < 3; i++) G64(blk + 40 + 8 * i) = ctx->x[i];
  __atomic_store_n((uint32_t *)guest_ptr(blk + 80), 1u, KT_SEQ);
}

/* Ends through ExitThread; the word at x0 + 4 is written only if it returned. */
void testgame_kt_exit(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  G32(blk) = 1;
  kt_svc(ctx, 0x0A);
  G32(blk + 4) = 1;
}

/* Ping-pong on an address: block {u64 word, u32 side, u32 rounds}. Side 0
 * turns the word 0 -> 1, side 1 turns it back; each waits for its turn with
 * WaitForAddress (wait if equal) and wakes the other with SignalToAddress. */
void testgame_kt_pingpong(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint64_t word = G64(blk);
  uint32_t *w = (uint32_t *)guest_ptr(word);
  const uint32_t side = (uint32_t)G32(blk + 8), rounds = (uint32_t)G32(blk + 12);
  const uint32_t mine = side, theirs = side ^ 1u;
  for (uint32_t i = 0; i < rounds; i++) {
    while (__atomic_load_n(w, KT_SEQ) != mine) {
      ctx->x[0] = word;
      ctx->x[1] = 2;
      ctx->x[2] = theirs;
      ctx->x[3] = (uint64_t)-1;
      kt_svc(ctx, 0x34);
    }
    __atomic_store_n(w, theirs, KT_SEQ);
    ctx->x[0] = word;
    ctx->x[1] = 0;
    ctx->x[2] = 0;
    ctx->x[3] = 1;
    kt_svc(ctx, 0x35);
  }
}

/* ArbitrateLock and ArbitrateUnlock on a word nobody waits on: block {u64
 * word, u32 tag, u32 rounds}. */
void testgame_kt_arb_pairs(guest_context *ctx) {
  const uint64_t blk = ctx->x[0];
  const uint64_t word = G64(blk);
  const uint32_t tag = (uint32_t)G32(blk + 8), rounds = (uint32_t)G32(blk + 12);
  for (uint32_t i = 0; i < rounds; i++) {
    ctx->x[0] = 0;
    ctx->x[1] = word;
    ctx->x[2] = tag;
    kt_svc(ctx, 0x1A);
    ctx->x[0] = word;
    kt_svc(ctx, 0x1B);
  }
}

/* ---- crash and watch scenarios ---- */
/* The kernel-call and trap entries, when the program that loads the library
 * has them (the library is also opened by programs without the runtime). */
void rt_svc(guest_context *ctx, uint32_t number, uint64_t pc) __attribute__((weak));
void rt_brk(guest_context *ctx, uint32_t imm, uint64_t pc) __attribute__((weak));

/* Stores w1 at guest address x0: a fault when x0 is 0 or the page is
 * protected, as translated code faults. */
__attribute__((noinline, no_sanitize("undefined"))) static void tg_fx_store(guest_context *ctx) {
  volatile uint32_t *p = (volatile uint32_t *)guest_ptr(ctx->x[0]);
  *p = (uint32_t)ctx->x[1];
  ctx->x[0] = 0;
}

/* A BRK #0x4d2 instruction, as translated code reports it. */
__attribute__((noinline)) static void tg_fx_brk(guest_context *ctx) {
  if (rt_brk) rt_brk(ctx, 0x4d2, FX_MAIN_fx_main_far + 0x118);
  ctx->x[0] = 0;
}

/* svc #0x26 (Break) with x0 reason, x1 info, x2 size. */
__attribute__((noinline)) static void tg_fx_break(guest_context *ctx) {
  if (rt_svc) rt_svc(ctx, 0x26, FX_MAIN_fx_main_far + 0x12c);
  ctx->x[1] = 0;
}

/* Guest addresses of the scenario functions: 0 store, 1 brk, 2 break. */
uint64_t testgame_extra_addr(int which) {
  static const uint64_t addrs[] = {TG_EXTRA_FUNCS(ADDR)};
  return which >= 0 && which < 3 ? addrs[which] : 0;
}
