// Deferred destruction and texture lifetime (see vk_dead.h).
#include "nvn/vulkan/textures/vk_dead.h"

#include <vk_mem_alloc.h>

#include <atomic>
#include <cstdlib>

#include "nvn/records/texture_records.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/submit/vk_interp.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

void (*g_alias_texture_destroyed_hook)(texture_host *) = nullptr;
void (*g_alias_reset_hook)(void) = nullptr;

RT_LOG_DEFINE(dlog, "[vk] ");

std::atomic<texture_host *> g_last_presented{nullptr};
texture_host *g_vk_shown = nullptr;

static_assert(sizeof(dead_entry) == 48, "a dead entry is six words");

namespace {

dead_entry *dead = nullptr;
int32_t ndead = 0, cap_dead = 0;

uint64_t push(const dead_entry &e) {
  if (ndead == cap_dead) {
    const int32_t cap = cap_dead ? cap_dead * 2 : 256;
    void *p = realloc(dead, size_t(cap) * sizeof *dead);
    if (!p) {
      rt_fatal_msg("[vk] out of memory for %d objects waiting for the GPU\n", cap);
      rt_fatal_trace();
    }
    dead = static_cast<dead_entry *>(p);
    cap_dead = cap;
  }
  dead[ndead++] = e;
  return e.seq;
}

// Destroys every entry tagged at or below `done`, keeping the rest in order.
void collect_upto(uint64_t done) {
  int32_t kept = 0;
  for (int32_t i = 0; i < ndead; i++) {
    const dead_entry &e = dead[i];
    if (e.seq > done) {
      dead[kept++] = e;
    } else if (e.view) {
      vkDestroyImageView(g_vk.dev, e.view, nullptr);
    } else if (e.buffer || e.memory) {
      if (e.buffer) vkDestroyBuffer(g_vk.dev, e.buffer, nullptr);
      if (e.memory) vkFreeMemory(g_vk.dev, e.memory, nullptr);
    } else {
      vmaDestroyImage(g_vk.vma, e.image, e.alloc);
    }
  }
  ndead = kept;
}

}  // namespace

uint64_t vk_defer_image(VkImage image, VmaAllocation alloc) {
  dead_entry e{};
  e.image = image;
  e.alloc = alloc;
  e.seq = vk_pending_seq();
  return push(e);
}

uint64_t vk_defer_view(VkImageView view) {
  dead_entry e{};
  e.view = view;
  e.seq = vk_pending_seq();
  return push(e);
}

uint64_t vk_defer_buffer(VkBuffer buffer, VkDeviceMemory memory) {
  dead_entry e{};
  e.buffer = buffer;
  e.memory = memory;
  e.seq = vk_pending_seq();
  return push(e);
}

void vk_collect_dead(void) {
  // Nothing waiting: the timeline need not be read.
  if (ndead == 0) return;
  collect_upto(vk_completed_seq());
}

namespace {

// Every submission collects what the GPU has finished with.
struct collect_after_submit {
  collect_after_submit() { vk_sub_collect_dead = vk_collect_dead; }
} g_collect_after_submit;

}  // namespace

int32_t vk_dead_count(void) { return ndead; }

void destroy_image(vk_texture *b) {
  if (b->image && b->alloc) {
    VmaAllocationInfo info{};
    vmaGetAllocationInfo(g_vk.vma, b->alloc, &info);
    if (g_vk_tex_live) g_vk_tex_live--;
    g_vk_tex_live_bytes = g_vk_tex_live_bytes > info.size ? g_vk_tex_live_bytes - info.size : 0;
  }
  vk_views_forget(b);
  if (b->image || b->alloc) vk_defer_image(b->image, b->alloc);
  b->image = VK_NULL_HANDLE;
  b->alloc = nullptr;
}

void backend_texture_destroyed(texture_host *t) {
  if (!t) return;
  if (g_vk_shown == t) g_vk_shown = nullptr;
  // A re-present must never show a freed texture.
  texture_host *named = t;
  g_last_presented.compare_exchange_strong(named, nullptr);
  if (g_interp_texture_destroyed_hook) g_interp_texture_destroyed_hook();
  vk_texture *b = t->backend;
  if (b) {
    if (g_alias_texture_destroyed_hook) g_alias_texture_destroyed_hook(t);
    if (b->live_index > 0 && b->live_index <= g_nlive && g_live[b->live_index - 1] == t) {
      const int32_t at = b->live_index - 1;
      texture_host *last = g_live[--g_nlive];
      g_live[at] = last;
      if (last != t) last->backend->live_index = at + 1;
    }
    b->live_index = 0;
    destroy_image(b);
    vk_tex_pending_free(b);
    free(b);
  }
  t->backend = nullptr;
}

void vk_textures_reset(void) {
  const int32_t n = g_nlive;
  if (g_alias_reset_hook) g_alias_reset_hook();
  while (g_nlive > 0) backend_texture_destroyed(g_live[g_nlive - 1]);
  // The images just released are tagged with the submission being recorded;
  // once that work (if any) has been submitted and the GPU is idle nothing
  // can use anything on the list, so the reboot leaves none of it behind.
  renderer_flush();
  collect_upto(UINT64_MAX);
  dlog("reboot: %d textures released\n", n);
}
