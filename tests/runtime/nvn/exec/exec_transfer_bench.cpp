// Transfers through the list executor on the runtime's own device (lavapipe,
// no validation layer, the recorder as in a run), each beside a reference
// measured in the same run:
//  - the upload of a 4 MiB RGBA8 texture (1024 x 1024) through
//    CMD_COPY_BUFFER_TO_TEXTURE from the game's heap (imported, so the
//    device copies from where the bytes are), with the submission and the
//    device's copy waited for, against a vkCmdCopyBufferToImage from the
//    same imported buffer that the benchmark records itself, submitted and
//    waited for the same way (the like-for-like line), and against memcpy
//    of the same 4 MiB. The executor's side alone (recording the copy, no
//    byte moves on this thread) is printed as a time, not as a ratio:
//    there is no CPU work of the same kind to set it against.
//  - the same from guest memory the heap does not hold, which the executor
//    stages first: its side against memcpy (it copies the same bytes into
//    the staging ring and records the copy), and with the device's copy
//    against the benchmark staging the bytes itself into the runtime's
//    staging ring and recording the same copy.
//  - a same-size copy between two such textures through
//    CMD_COPY_TEXTURE_TO_TEXTURE, against a vkCmdCopyImage between their
//    images that the benchmark records itself; both submitted and waited for.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu.h"
#include "core/kernel/kernel_objects.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/records/nvn_formats.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/exec/exec_list.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_state.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "support/bench_ratio.h"

namespace {

constexpr uint32_t kEdge = 1024;
constexpr uint64_t kBytes = uint64_t(kEdge) * kEdge * 4;

uint64_t g_next = GUEST_HEAP_BASE + 0x4000000;
uint64_t guest_alloc(uint64_t n) {
  const uint64_t at = g_next;
  g_next = (g_next + n + 0xFFFF) & ~uint64_t{0xFFFF};
  return at;
}

struct setup {
  bool ok = false;
  texture_host a{}, b{};
  uint64_t src = 0, dst = 0, low = 0;
  uint64_t upload_list = 0, staged_list = 0, copy_list = 0;
};

void make_texture(texture_host &t) {
  t.target = NVN_TARGET_2D;
  t.format = 37;
  t.width = t.height = kEdge;
  t.depth = t.levels = 1;
  t.layout.width = t.layout.height = kEdge;
  t.layout.depth = t.layout.levels = 1;
  t.layout.format = nvn_format_info(37);
  renderer_mark_gpu_owned(&t);
}

// One record with a payload, then the end, in guest memory.
uint64_t one_record(uint32_t op, uint64_t a1, uint64_t a7, const void *payload, uint32_t bytes) {
  const uint64_t at = guest_alloc(CMD_HEADER_SIZE * 2 + bytes);
  cmd_record r{};
  r.op = op;
  r.size = uint32_t(CMD_HEADER_SIZE + bytes);
  r.a1 = a1;
  r.a7 = a7;
  memcpy(reinterpret_cast<void *>(at), &r, sizeof r);
  memcpy(reinterpret_cast<void *>(at + CMD_HEADER_SIZE), payload, bytes);
  cmd_record end{};
  end.size = CMD_HEADER_SIZE;
  memcpy(reinterpret_cast<void *>(at + r.size), &end, sizeof end);
  return at;
}

setup &the_setup() {
  static setup *s = [] {
    auto *x = new setup;
#ifdef VKH_LAVAPIPE_ICD
    setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
    setenv("CORVHOST_RENDER_THREAD", "0", 0);
    // The game's heap, as its SetHeapSize makes it.
    kernel_set_heap_size(256ull << 20);
    vk_context_create_headless();
    rec_init(0);
    if (!g_vk.dev) return x;
    st_defaults();
    make_texture(x->a);
    make_texture(x->b);
    x->src = guest_alloc(kBytes);
    x->dst = guest_alloc(kBytes);
    // Guest memory below the heap: not imported, so uploads from it are staged.
    x->low = 0x7200000000ull;
    uint8_t *p = reinterpret_cast<uint8_t *>(x->src);
    for (uint64_t i = 0; i < kBytes; i++) p[i] = uint8_t(i * 31 + (i >> 12));
    memcpy(reinterpret_cast<void *>(x->low), p, kBytes);
    copy_operand ops[2]{};
    ops[0].texture = reinterpret_cast<uint64_t>(&x->a);
    ops[1].texture = reinterpret_cast<uint64_t>(&x->b);
    x->upload_list = one_record(CMD_COPY_BUFFER_TO_TEXTURE, x->src, 0, &ops[0], sizeof ops[0]);
    x->staged_list = one_record(CMD_COPY_BUFFER_TO_TEXTURE, x->low, 0, &ops[0], sizeof ops[0]);
    x->copy_list = one_record(CMD_COPY_TEXTURE_TO_TEXTURE, 0, 0, ops, sizeof ops);
    renderer_flush();
    x->ok = true;
    return x;
  }();
  return *s;
}

void BM_memcpy_4MiB(benchmark::State &state) {
  setup &s = the_setup();
  if (!s.ok) return state.SkipWithError("no device");
  for (auto _ : state) {
    memcpy(reinterpret_cast<void *>(s.dst), reinterpret_cast<const void *>(s.src), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(kBytes) * state.iterations());
}

// The executor's side of the upload; the submission and the device's copy
// happen outside the timed part.
void upload_side(benchmark::State &state, bool staged) {
  setup &s = the_setup();
  if (!s.ok) return state.SkipWithError("no device");
  const uint64_t list = staged ? s.staged_list : s.upload_list;
  for (auto _ : state) {
    exec_list(list, 0);
    state.PauseTiming();
    renderer_flush();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(kBytes) * state.iterations());
}

// The same with the submission and the device's copy waited for.
void upload_to_device(benchmark::State &state, bool staged) {
  setup &s = the_setup();
  if (!s.ok) return state.SkipWithError("no device");
  const uint64_t list = staged ? s.staged_list : s.upload_list;
  for (auto _ : state) {
    exec_list(list, 0);
    renderer_flush();
  }
  state.SetBytesProcessed(int64_t(kBytes) * state.iterations());
}

void BM_upload_4MiB(benchmark::State &state) { upload_side(state, false); }
void BM_upload_4MiB_to_device(benchmark::State &state) { upload_to_device(state, false); }
void BM_upload_4MiB_staged(benchmark::State &state) { upload_side(state, true); }
void BM_upload_4MiB_staged_to_device(benchmark::State &state) { upload_to_device(state, true); }

// The whole texture's copy from a buffer, recorded as the executor records
// it (a full barrier, then the copy), submitted and waited for.
void copy_from_buffer(setup &s, VkBuffer from, VkDeviceSize at) {
  VkBufferImageCopy region{};
  region.bufferOffset = at;
  region.bufferRowLength = kEdge;
  region.bufferImageHeight = kEdge;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {kEdge, kEdge, 1};
  VkCommandBuffer cb = vk_cmd();
  vk_full_barrier(cb);
  rec_CmdCopyBufferToImage(cb, from, s.a.backend->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  renderer_flush();
}

// From the imported heap, where the bytes are.
void BM_vkCmdCopyBufferToImage(benchmark::State &state) {
  setup &s = the_setup();
  if (!s.ok) return state.SkipWithError("no device");
  VkBuffer from = VK_NULL_HANDLE;
  VkDeviceSize at = 0;
  if (!gmem_source(s.src, kBytes, &from, &at)) return state.SkipWithError("the heap is not imported");
  for (auto _ : state) copy_from_buffer(s, from, at);
  state.SetBytesProcessed(int64_t(kBytes) * state.iterations());
}

// The bytes staged into the runtime's staging ring first, as the executor
// stages them.
void BM_stage_and_copy(benchmark::State &state) {
  setup &s = the_setup();
  if (!s.ok) return state.SkipWithError("no device");
  for (auto _ : state) {
    vk_slice sl = vk_transient(kBytes, 16);
    memcpy(sl.host, reinterpret_cast<const void *>(s.low), kBytes);
    copy_from_buffer(s, sl.buffer, sl.offset);
  }
  state.SetBytesProcessed(int64_t(kBytes) * state.iterations());
}

void BM_vkCmdCopyImage(benchmark::State &state) {
  setup &s = the_setup();
  if (!s.ok) return state.SkipWithError("no device");
  for (auto _ : state) {
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    VkImageCopy c{};
    c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.extent = {kEdge, kEdge, 1};
    rec_CmdCopyImage(cb, s.a.backend->image, VK_IMAGE_LAYOUT_GENERAL, s.b.backend->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                     &c);
    renderer_flush();
  }
  state.SetBytesProcessed(int64_t(kBytes) * state.iterations());
}

void BM_copy_texture(benchmark::State &state) {
  setup &s = the_setup();
  if (!s.ok) return state.SkipWithError("no device");
  for (auto _ : state) {
    exec_list(s.copy_list, 0);
    renderer_flush();
  }
  state.SetBytesProcessed(int64_t(kBytes) * state.iterations());
}

BENCHMARK(BM_memcpy_4MiB)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_upload_4MiB)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_upload_4MiB_to_device)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_upload_4MiB_staged)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_upload_4MiB_staged_to_device)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_vkCmdCopyBufferToImage)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_stage_and_copy)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_vkCmdCopyImage)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_copy_texture)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_reporter rep = bench_ratio_main(argc, argv,
                                              {{"BM_vkCmdCopyBufferToImage", "BM_upload_4MiB_to_device"},
                                               {"BM_memcpy_4MiB", "BM_upload_4MiB_to_device"},
                                               {"BM_memcpy_4MiB", "BM_upload_4MiB_staged"},
                                               {"BM_stage_and_copy", "BM_upload_4MiB_staged_to_device"},
                                               {"BM_memcpy_4MiB", "BM_upload_4MiB_staged_to_device"},
                                               {"BM_vkCmdCopyImage", "BM_copy_texture"}});
  // Recording the copy from the heap moves no byte on this thread, so no
  // reference does its work: its time stands alone.
  if (rep.time.count("BM_upload_4MiB"))
    printf("time  %-40s %.4g us (the executor's side alone: the copy recorded, no byte moved here; no ratio)\n",
           "BM_upload_4MiB", rep.time["BM_upload_4MiB"]);
  return 0;
}
