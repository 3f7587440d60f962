// NVN bootstrap, software keyboard and stage jump.
#include "hle/services/hle_nvn_boot.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "hle/fs/hle_fs_romfs.h"
#include "core/loader/hle_registry.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(klog, "[swkbd] ");
RT_LOG_DEFINE(slog, "[stage] ");

bool (*g_swkbd_entry_hook)(const char *initial, int max_len, char *result, int result_size) = nullptr;

// Every NVN function the game asks for becomes an HLE stub, bound to its
// host implementation when one is registered and to the unimplemented
// handler otherwise, so that every NVN call goes through HLE dispatch.
namespace {

uint64_t nvn_stub_for(uint64_t name_addr) {
  const char *name = static_cast<const char *>(guest_ptr(name_addr));
  if (!name || !*name) return 0;
  return hle_register(name, hle_lookup_impl(name));
}

}  // namespace

void nvn_bootstrap_loader(guest_context *ctx) { ctx->x[0] = nvn_stub_for(ctx->x[0]); }

void nvn_device_get_proc_address(guest_context *ctx) { ctx->x[0] = nvn_stub_for(ctx->x[1]); }

// The SDK's keyboard argument record.
enum : uint64_t {
  SWKBD_MAX_LEN = 940,
  SWKBD_INITIAL_OFFSET = 960,
  SWKBD_INITIAL_LEN = 964,
  SWKBD_WORK_BUFFER = 1232,
};
enum { SWKBD_TEXT = 96 };

void swkbd_show(guest_context *ctx) {
  const uint8_t *arg = static_cast<const uint8_t *>(guest_ptr(ctx->x[1]));
  uint32_t max_len = 0, offset = 0, len = 0;
  uint64_t work = 0;
  if (arg) {
    memcpy(&max_len, arg + SWKBD_MAX_LEN, 4);
    memcpy(&offset, arg + SWKBD_INITIAL_OFFSET, 4);
    memcpy(&len, arg + SWKBD_INITIAL_LEN, 4);
    memcpy(&work, arg + SWKBD_WORK_BUFFER, 8);
  }
  char initial[SWKBD_TEXT] = {};
  if (work && len) {
    const uint8_t *units = static_cast<const uint8_t *>(guest_ptr(work)) + 2 * static_cast<uint64_t>(offset);
    uint32_t n = len < SWKBD_TEXT - 1 ? len : SWKBD_TEXT - 1;
    for (uint32_t i = 0; i < n; i++) {
      uint16_t u;
      memcpy(&u, units + 2 * i, 2);
      initial[i] = u > 127 ? '?' : static_cast<char>(u);
      if (!u) break;
    }
  }
  // The entry's opening, apart from its outcome: the game's thread waits
  // here until the player has answered.
  klog("name entry opens (max %d, initial \"%s\")\n", static_cast<int>(max_len), initial);
  char result[SWKBD_TEXT];
  bool entered = g_swkbd_entry_hook && g_swkbd_entry_hook(initial, static_cast<int>(max_len), result, SWKBD_TEXT);
  if (!entered) memcpy(result, initial, sizeof result);
  result[SWKBD_TEXT - 1] = 0;
  klog("name entry (max %d, initial \"%s\"): %s \"%s\"\n", static_cast<int>(max_len), initial,
       entered ? "entered" : "cancelled", result);

  const uint8_t *out = static_cast<const uint8_t *>(guest_ptr(ctx->x[0]));
  if (out) {
    uint64_t buf = 0, size = 0;
    memcpy(&buf, out, 8);
    memcpy(&size, out + 8, 8);
    if (buf && size) {
      char *dst = static_cast<char *>(guest_ptr(buf));
      memset(dst, 0, size);
      size_t n = strlen(result);
      if (n > size - 1) n = size - 1;
      memcpy(dst, result, n);
    }
  }
  ctx->x[0] = 0;
}

// Stage jump: CORVHOST_STAGE names a stage path ("a/b/c"); the first stage
// path a new game copies is replaced by it.
bool g_stage_jump_on = false;

namespace {

char g_stage[128];
size_t g_stage_len = 0;
std::mutex g_stage_lock;
std::string g_first_stage;  // empty: not chosen in this boot

__attribute__((constructor)) void stage_jump_ctor() { stage_jump_init(); }

}  // namespace

void stage_jump_init(void) {
  const char *v = getenv("CORVHOST_STAGE");
  if (!v || !*v || strlen(v) >= sizeof g_stage) return;
  g_stage_len = strlen(v);
  memcpy(g_stage, v, g_stage_len + 1);
  g_stage_jump_on = true;
}

void stage_jump_reset(void) {
  std::lock_guard<std::mutex> g(g_stage_lock);
  g_first_stage.clear();
}

extern "C" void stage_jump_memcpy(guest_context *ctx) {
  if (!g_stage_jump_on) return;
  const uint64_t src = ctx->x[1], size = ctx->x[2];
  if (src < GUEST_LO || src >= GUEST_HI || size > 4096 || size <= g_stage_len) return;
  // A C string of 8 to 127 characters, shorter than the copy.
  char *s = static_cast<char *>(guest_ptr(src));
  uint64_t room = GUEST_HI - src, limit = size < room ? size : room;
  if (limit > 128) limit = 128;
  const void *nul = memchr(s, 0, limit);
  if (!nul) return;
  const size_t len = static_cast<size_t>(static_cast<const char *>(nul) - s);
  if (len < 8 || len > 127 || len >= size) return;

  std::lock_guard<std::mutex> g(g_stage_lock);
  if (!g_first_stage.empty()) {
    if (g_first_stage != s) return;
  } else {
    int slashes = 0;
    for (size_t i = 0; i < len; i++) slashes += s[i] == '/';
    if (slashes != 2 || strcmp(s, g_stage) == 0) return;
    const std::string prefix = std::string("ubin/Step/Map/") + s + "/";
    if (!romfs_has_prefix(prefix.c_str())) return;
    g_first_stage = s;
    slog("the new game's first step %s: starting in %s\n", s, g_stage);
  }
  memset(s, 0, len);
  memcpy(s, g_stage, g_stage_len + 1);
}

HLE_IMPL("nvnBootstrapLoader", nvn_bootstrap_loader);
HLE_IMPL("nvnDeviceGetProcAddress", nvn_device_get_proc_address);
HLE_IMPL("_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE", swkbd_show);
RT_RESET_HOOK(stage_jump_reset, RESET_STAGE_JUMP);
