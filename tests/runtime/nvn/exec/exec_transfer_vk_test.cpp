// Transfers, counter reports, fences, texture copies and copy aliases on the
// runtime's device (lavapipe, the validation layer with synchronization
// validation failing the test on any message). Every record goes through the
// list executor (backend_execute) as a game's command list does; pictures
// are checked through the test's own image copies (read_level) or through
// the executor's readback, byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/nvn/shader/maxwell_asm.h"
#include "runtime/nvn/shader/maxwell_io_asm.h"
#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_bind.h"
#include "nvn/exec/exec_copy.h"
#include "nvn/exec/exec_list.h"
#include "nvn/exec/exec_draw.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/exec_xfer.h"
#include "nvn/shader/maxwell.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_queue.h"
#include "nvn/api/nvn_desc_pool.h"
#include "nvn/api/nvn_program.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_counter.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "core/kernel/kernel_objects.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/vulkan/textures/vk_readback.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/plat_clock.h"
#include "runtime/nvn/vulkan/textures/vk_upload_fixture.h"

// The upload fixture names the frame its checks see; the runtime's own frame
// counter is linked here, and this value is not read.
std::atomic<uint64_t> g_fixture_frame{0};
std::atomic<uint64_t> &g_test_frame = g_fixture_frame;

namespace {

using namespace vkup;

// What the variant's switches promise (set by the build, not read from the
// switches themselves, so that a run with other switches fails).
#ifdef XFER_COPY_OPT_OFF
constexpr bool kAliases = false;
#else
constexpr bool kAliases = true;
#endif
#ifdef XFER_FROZEN
constexpr bool kFrozen = true;
#else
constexpr bool kFrozen = false;
#endif

// A command list in guest memory, records appended in order.
class list {
 public:
  list &rec(uint32_t op, std::initializer_list<uint64_t> a = {}, const void *payload = nullptr, size_t bytes = 0,
            uint32_t f0 = 0) {
    cmd_record r{};
    r.op = op;
    r.size = uint32_t(CMD_HEADER_SIZE + ((bytes + 7) & ~size_t(7)));
    uint64_t *args[7] = {&r.a1, &r.a2, &r.a3, &r.a4, &r.a5, &r.a6, &r.a7};
    int i = 0;
    for (uint64_t v : a) *args[i++] = v;
    r.f0 = f0;
    const size_t at = bytes_.size();
    bytes_.resize(at + r.size);
    memcpy(&bytes_[at], &r, sizeof r);
    if (bytes) memcpy(&bytes_[at + CMD_HEADER_SIZE], payload, bytes);
    return *this;
  }
  // Appends the end and runs the list as a submitted one; then waits for the GPU.
  void run() {
    rec(CMD_END);
    const uint64_t at = guest_alloc(bytes_.size());
    memcpy(reinterpret_cast<void *>(at), bytes_.data(), bytes_.size());
    backend_execute(at);
    renderer_flush();
    bytes_.clear();
  }

 private:
  std::vector<uint8_t> bytes_;
};

copy_operand operand(const texture_host *t, std::initializer_list<int32_t> region = {}) {
  copy_operand o{};
  o.texture = reinterpret_cast<uint64_t>(t);
  int i = 0;
  for (int32_t v : region) o.region[i++] = v;
  return o;
}
copy_operand with_level(copy_operand o, uint16_t level) {
  nvn_texture_view v{};
  v.set_mask = NVN_VIEW_SET_LEVELS;
  v.base_level = level;
  v.level_count = 1;
  memcpy(o.view, &v, sizeof v);
  o.has_view = 1;
  return o;
}

void upload(list &l, const copy_operand &dst, uint64_t src) { l.rec(CMD_COPY_BUFFER_TO_TEXTURE, {src}, &dst, sizeof dst); }
void readback(list &l, const copy_operand &src, uint64_t dst) {
  l.rec(CMD_COPY_TEXTURE_TO_BUFFER, {0, 0, 0, dst}, &src, sizeof src);
}
void copy(list &l, const copy_operand &src, const copy_operand &dst, uint64_t flags) {
  const copy_operand ops[2] = {src, dst};
  l.rec(CMD_COPY_TEXTURE_TO_TEXTURE, {0, 0, 0, 0, 0, 0, flags}, ops, sizeof ops);
}

uint64_t guest_bytes(const std::vector<uint8_t> &v) {
  const uint64_t at = guest_alloc(v.size());
  memcpy(reinterpret_cast<void *>(at), v.data(), v.size());
  return at;
}
std::vector<uint8_t> guest_read(uint64_t at, size_t n) {
  std::vector<uint8_t> v(n);
  memcpy(v.data(), reinterpret_cast<const void *>(at), n);
  return v;
}

// Writes a whole level of a texture's image from host bytes (the test's own
// path), after everything recorded so far.
void fill_image(vk_texture *b, uint32_t aspect, const std::vector<uint8_t> &bytes) {
  vk_slice s = vk_transient(bytes.size(), 16);
  memcpy(s.host, bytes.data(), bytes.size());
  VkCommandBuffer cb = vk_cmd();
  vk_full_barrier(cb);
  VkBufferImageCopy r{};
  r.bufferOffset = s.offset;
  r.imageSubresource = {aspect, 0, 0, 1};
  r.imageExtent = {b->width, b->height, 1};
  rec_CmdCopyBufferToImage(cb, s.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
  renderer_flush();
}

// read_level after a barrier behind the executor's own work.
std::vector<uint8_t> image_bytes(vk_texture *b, uint32_t aspect, uint32_t level, uint32_t layer, uint32_t bpb,
                                 uint32_t bw = 1, uint32_t bh = 1) {
  vk_end_pass();
  vk_full_barrier(vk_cmd());
  return read_level(b, aspect, level, layer, bpb, bw, bh);
}

std::vector<uint8_t> floats_bytes(const std::vector<float> &f) {
  std::vector<uint8_t> v(f.size() * 4);
  memcpy(v.data(), f.data(), v.size());
  return v;
}

class Xfer : public UploadDevice {
 protected:
  void SetUp() override {
    UploadDevice::SetUp();
    if (!ok_) return;
    st_defaults();
    // The readback buffer stays for the process once made.
    vk_readback(1u << 20);
    baseline_ = live_allocations();
  }
  void TearDown() override {
    vk_end_pass();
    renderer_flush();
    st_defaults();
    UploadDevice::TearDown();
  }
  std::mt19937 rng_{50};
};

// ---- Buffer-texture round trips ---------------------------------------------

// An upload and a readback of the same region give back the bytes, for plain,
// block, layered and 3D textures, with packed and padded strides: each from
// the game's heap, whose imported memory the device copies from where the
// bytes are, and from memory below the heap, which is staged first (the
// staging's bytes show which way it went).
TEST_F(Xfer, UploadThenReadbackGivesTheSameBytes) {
  ASSERT_TRUE(kernel_set_heap_size(0x8000000));
  const bool direct_possible = gmem_mode() != GMEM_MODE_OFF && gmem_mode() != GMEM_MODE_MIRROR;
  uint64_t below = 0x7200000000ull;  // guest memory below the heap
  struct row {
    const char *what;
    desc d;
    std::initializer_list<int32_t> region;
    uint64_t row_stride, image_stride;
    uint32_t bpb, row_bytes, rows, slices;  // packed geometry of the region
  } rows[] = {
      {"RGBA8 13x7", {NVN_TARGET_2D, 37, 13, 7}, {}, 0, 0, 4, 52, 7, 1},
      {"RGBA8 region (3,2 5x4), padded rows", {NVN_TARGET_2D, 37, 13, 7}, {3, 2, 0, 5, 4, 1}, 32, 0, 4, 20, 4, 1},
      {"BC2 17x9, row stride 0", {NVN_TARGET_2D, 67, 17, 9}, {}, 0, 0, 16, 80, 3, 1},
      {"2D array 8x8, layers 1 and 2", {NVN_TARGET_2D_ARRAY, 37, 8, 8, 3}, {0, 0, 1, 8, 8, 2}, 0, 0, 4, 32, 8, 2},
      {"3D 8x8x4, slices 1 and 2", {NVN_TARGET_3D, 37, 8, 8, 4}, {0, 0, 1, 8, 8, 2}, 0, 0, 4, 32, 8, 2},
      // Slices apart by more than their rows: the rows between them are not
      // the next slice's.
      {"2D array 8x8, layers 1 and 2, padded slices", {NVN_TARGET_2D_ARRAY, 37, 8, 8, 3}, {0, 0, 1, 8, 8, 2}, 0,
       320, 4, 32, 8, 2},
      {"3D 8x8x4, slices 1 and 2, padded slices", {NVN_TARGET_3D, 37, 8, 8, 4}, {0, 0, 1, 8, 8, 2}, 0, 320, 4, 32,
       8, 2},
  };
  for (const row &c : rows)
    for (const bool from_heap : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (from_heap ? ", from the heap" : ", staged"));
      tex_ptr t = make_guest(c.d);
      const uint64_t R = c.row_stride ? c.row_stride : c.row_bytes;
      const uint64_t I = c.image_stride ? c.image_stride : R * c.rows;
      const std::vector<uint8_t> src = random_bytes(rng_, I * c.slices);
      uint64_t at;
      if (from_heap) {
        at = guest_bytes(src);
      } else {
        at = below;
        below += (I * c.slices + 0xFFFF) & ~0xFFFFull;
        memcpy(reinterpret_cast<void *>(at), src.data(), src.size());
      }
      const uint64_t back = guest_alloc(I * c.slices);
      memset(reinterpret_cast<void *>(back), 0xCD, I * c.slices);
      // The first upload also brings in the texture's own storage (it was
      // the game's until now); the second one's staging is the copy's alone.
      list l;
      l.rec(CMD_SET_COPY_STRIDES, {c.row_stride, c.image_stride});
      upload(l, operand(t.get(), c.region), at);
      l.run();
      list again;
      again.rec(CMD_SET_COPY_STRIDES, {c.row_stride, c.image_stride});
      upload(again, operand(t.get(), c.region), at);
      vk_transient_stats_take();
      again.run();
      const uint64_t staged = vk_transient_stats_take();
      if (from_heap && direct_possible)
        EXPECT_LT(staged, uint64_t(c.row_bytes) * c.rows * c.slices) << "copied from the heap, not staged";
      else
        EXPECT_GE(staged, uint64_t(c.row_bytes) * c.rows * c.slices) << "staged";
      list r;
      r.rec(CMD_SET_COPY_STRIDES, {c.row_stride, c.image_stride});
      readback(r, operand(t.get(), c.region), back);
      r.run();
      const std::vector<uint8_t> got = guest_read(back, I * c.slices);
      for (uint32_t s = 0; s < c.slices; s++)
        for (uint32_t y = 0; y < c.rows; y++)
          ASSERT_EQ(0, memcmp(&got[s * I + y * R], &src[s * I + y * R], c.row_bytes)) << "slice " << s << " row " << y;
      EXPECT_TRUE(renderer_is_gpu_owned(t.get())) << "game memory must no longer overwrite the upload";
    }
}

// A readback whose strides would lay its rows or slices over each other in
// the buffer is refused and leaves the buffer as it was; strides of exactly
// a row and a slice land.
TEST_F(Xfer, AReadbackWhoseStridesOverlapItsRowsOrSlicesDoesNothing) {
  struct row {
    const char *what;
    uint64_t row_stride, image_stride;
    bool lands;
  } rows[] = {
      {"a row and a slice", 32, 256, true},
      {"a slice a row short", 32, 224, false},
      {"a row a texel short", 28, 0, false},
      {"padded rows and slices, the slices apart by a part of a row", 36, 300, true},
      {"slices apart by a part of a texel", 36, 302, false},
  };
  for (const desc &d : {desc{NVN_TARGET_3D, 37, 8, 8, 4}, desc{NVN_TARGET_2D_ARRAY, 37, 8, 8, 3}}) {
    SCOPED_TRACE(d.target == NVN_TARGET_3D ? "3D" : "2D array");
    tex_ptr t = make_guest(d);
    const std::vector<uint8_t> src = random_bytes(rng_, 2 * 256);
    list l;
    upload(l, operand(t.get(), {0, 0, 1, 8, 8, 2}), guest_bytes(src));
    l.run();
    for (const row &c : rows) {
      SCOPED_TRACE(c.what);
      const uint64_t R = c.row_stride, I = c.image_stride ? c.image_stride : R * 8, n = 2 * std::max<uint64_t>(I, 256);
      const uint64_t back = guest_alloc(n);
      memset(reinterpret_cast<void *>(back), 0xCD, n);
      l.rec(CMD_SET_COPY_STRIDES, {c.row_stride, c.image_stride});
      readback(l, operand(t.get(), {0, 0, 1, 8, 8, 2}), back);
      l.rec(CMD_SET_COPY_STRIDES, {0, 0});
      l.run();
      const std::vector<uint8_t> got = guest_read(back, n);
      if (!c.lands) {
        EXPECT_EQ(got, std::vector<uint8_t>(n, 0xCD));
        continue;
      }
      for (uint32_t z = 0; z < 2; z++)
        for (uint32_t y = 0; y < 8; y++)
          ASSERT_EQ(0, memcmp(&got[z * I + y * R], &src[z * 256 + y * 32], 32)) << "slice " << z << " row " << y;
    }
  }
}

// 3-byte texels are widened with 0xFF as the fourth byte; their readback is
// refused and leaves the buffer as it was.
TEST_F(Xfer, ThreeByteTexelsGetAnOpaqueFourthByte) {
  tex_ptr t = make_guest({NVN_TARGET_2D, 25, 3, 1});
  const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint64_t back = guest_alloc(16);
  memset(reinterpret_cast<void *>(back), 0xCD, 16);
  list l;
  upload(l, operand(t.get()), guest_bytes(src));
  readback(l, operand(t.get()), back);
  l.run();
  EXPECT_EQ(image_bytes(t->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4),
            (std::vector<uint8_t>{1, 2, 3, 0xFF, 4, 5, 6, 0xFF, 7, 8, 9, 0xFF}));
  EXPECT_EQ(guest_read(back, 16), std::vector<uint8_t>(16, 0xCD));
  xfer_geom g = xfer_geometry(t.get(), operand(t.get()), 0, 0);
  EXPECT_EQ(xfer_stage(g, nullptr, nullptr), 12u);
}

// A texture drawn at render scale 2 reads back at the size the game made it.
TEST_F(Xfer, AReadbackOfATextureDrawnAtScaleTwoIsUnscaled) {
  renderer_set_scale(2, 2);
  renderer_set_alloc_scale(2, 2);
  tex_ptr t = make_guest({NVN_TARGET_2D, 37, 64, 36, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET});
  vk_texture *b = renderer_mark_gpu_owned(t.get());
  ASSERT_TRUE(b->scalable);
  ASSERT_EQ(b->width, 128u);
  const std::vector<uint8_t> small = random_bytes(rng_, 64 * 36 * 4);
  std::vector<uint8_t> big(128 * 72 * 4);
  for (uint32_t y = 0; y < 72; y++)
    for (uint32_t x = 0; x < 128; x++) memcpy(&big[(y * 128 + x) * 4], &small[((y / 2) * 64 + x / 2) * 4], 4);
  fill_image(b, VK_IMAGE_ASPECT_COLOR_BIT, big);
  const uint64_t back = guest_alloc(small.size());
  list l;
  readback(l, operand(t.get()), back);
  l.run();
  EXPECT_EQ(guest_read(back, small.size()), small);
}

TEST_F(Xfer, AReadbackThatCannotMakeItsUnscaledImageIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  renderer_set_scale(2, 2);
  renderer_set_alloc_scale(2, 2);
  tex_ptr t = make_guest({NVN_TARGET_2D, 37, 64, 36, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET});
  renderer_mark_gpu_owned(t.get());
  const uint64_t back = guest_alloc(64 * 36 * 4);
  EXPECT_EXIT(
      {
        g_xfer_image_create_fn = [](const VkImageCreateInfo *, const VmaAllocationCreateInfo *, VkImage *,
                                    VmaAllocation *, VmaAllocationInfo *) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; };
        list l;
        readback(l, operand(t.get()), back);
        l.run();
      },
      testing::ExitedWithCode(3),
      "FATAL: vmaCreateImage\\(g_vk.vma, &ci, &ai, &srcimg, &small_mem, NULL\\) failed: -2 "
      "\\(runtime/nvn/exec/exec_xfer:[0-9]+\\)");
}

// Readbacks go only to the guest heap; bad sources and regions outside the
// image do nothing.
TEST_F(Xfer, TransfersOutsideTheirRangesDoNothing) {
  tex_ptr t = make_guest({NVN_TARGET_2D, 37, 8, 8});
  const uint64_t low = GUEST_LO + 0x100000;  // reserved guest memory below the heap
  memset(reinterpret_cast<void *>(low), 0xCD, 256);
  const std::vector<uint8_t> ones(256, 1);
  list l;
  upload(l, operand(t.get()), guest_bytes(ones));
  readback(l, operand(t.get()), low);
  upload(l, operand(t.get(), {6, 0, 0, 4, 4, 1}), guest_bytes(ones));  // 2 texels past the edge
  upload(l, operand(t.get()), 0x10);                                   // outside guest memory
  l.run();
  EXPECT_EQ(guest_read(low, 256), std::vector<uint8_t>(256, 0xCD));
  EXPECT_EQ(image_bytes(t->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4), std::vector<uint8_t>(256, 1));
}

// A region one texel (layer, slice) past the image's edge is refused and
// leaves the image as it was; the same region moved back by one lands whole.
TEST_F(Xfer, RegionsOnePastTheEdgeAreRefusedAndTheOnesAtItLand) {
  const desc plain{NVN_TARGET_2D, 37, 8, 8}, array{NVN_TARGET_2D_ARRAY, 37, 8, 8, 3}, volume{NVN_TARGET_3D, 37, 8, 8, 4};
  struct row {
    const char *what;
    desc d;
    std::initializer_list<int32_t> whole, region;  // x, y, z, w, h, d
    bool lands;
  } rows[] = {
      {"x at the edge", plain, {0, 0, 0, 8, 8, 1}, {4, 0, 0, 4, 4, 1}, true},
      {"x one past", plain, {0, 0, 0, 8, 8, 1}, {5, 0, 0, 4, 4, 1}, false},
      {"y at the edge", plain, {0, 0, 0, 8, 8, 1}, {0, 4, 0, 4, 4, 1}, true},
      {"y one past", plain, {0, 0, 0, 8, 8, 1}, {0, 5, 0, 4, 4, 1}, false},
      {"layer at the edge", array, {0, 0, 0, 8, 8, 3}, {0, 0, 1, 8, 8, 2}, true},
      {"layer one past", array, {0, 0, 0, 8, 8, 3}, {0, 0, 2, 8, 8, 2}, false},
      {"depth at the edge", volume, {0, 0, 0, 8, 8, 4}, {0, 0, 2, 8, 8, 2}, true},
      {"depth one past", volume, {0, 0, 0, 8, 8, 4}, {0, 0, 3, 8, 8, 2}, false},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    tex_ptr t = make_guest(c.d);
    const int32_t *w = c.whole.begin(), *g = c.region.begin();
    const uint64_t region_bytes = uint64_t(g[3]) * g[4] * g[5] * 4;
    list l;
    upload(l, operand(t.get(), c.whole), guest_bytes(std::vector<uint8_t>(uint64_t(w[3]) * w[4] * w[5] * 4, 1)));
    upload(l, operand(t.get(), c.region), guest_bytes(std::vector<uint8_t>(region_bytes, 2)));
    l.run();
    uint64_t twos = 0, total = 0;
    for (uint32_t layer = 0; layer < c.d.depth && (c.d.target == NVN_TARGET_2D_ARRAY || layer == 0); layer++) {
      const std::vector<uint8_t> img = image_bytes(t->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 4);
      for (uint8_t v : img) twos += v == 2;
      total += img.size();
    }
    EXPECT_EQ(twos, c.lands ? region_bytes : 0) << "of " << total << " bytes";
  }
}

// ---- Buffer copies, uniform updates, fences, counter reports -----------------

TEST_F(Xfer, BufferCopiesMoveOverlappingBytesAfterTheGpuIsIdle) {
  const uint64_t at = guest_bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  list l;
  l.rec(CMD_COPY_BUFFER_TO_BUFFER, {at, at + 2, 6});
  l.run();
  EXPECT_EQ(guest_read(at, 10), (std::vector<uint8_t>{0, 1, 0, 1, 2, 3, 4, 5, 8, 9}));
  const uint64_t gen = gcopy_gen;
  const uint8_t bytes[5] = {9, 8, 7, 6, 5};
  l.rec(CMD_UPDATE_UNIFORM_BUFFER, {at, 0, 3, 5}, bytes, sizeof bytes);
  l.run();
  EXPECT_EQ(guest_read(at, 10), (std::vector<uint8_t>{0, 1, 0, 9, 8, 7, 6, 5, 8, 9}));
  EXPECT_EQ(gcopy_gen, gen + 1) << "copies of constant buffers made before the update must not be reused";
}

// A buffer copy with either end outside guest memory is refused whole: the
// host memory named as its destination keeps its bytes. A uniform update
// longer than its record's payload writes the payload only.
TEST_F(Xfer, CopiesAndUpdatesStayInsideGuestMemoryAndTheirPayload) {
  std::vector<uint8_t> host(64, 0xCD);
  const uint64_t host_at = reinterpret_cast<uint64_t>(host.data());
  const uint64_t src = guest_bytes(std::vector<uint8_t>(64, 7));
  const uint64_t dst = guest_bytes(std::vector<uint8_t>(64, 0xCD));
  list l;
  l.rec(CMD_COPY_BUFFER_TO_BUFFER, {src, host_at, 64});  // destination outside
  l.rec(CMD_COPY_BUFFER_TO_BUFFER, {host_at, dst, 64});  // source outside
  l.run();
  EXPECT_EQ(host, std::vector<uint8_t>(64, 0xCD));
  EXPECT_EQ(guest_read(dst, 64), std::vector<uint8_t>(64, 0xCD));

  const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  l.rec(CMD_UPDATE_UNIFORM_BUFFER, {dst, 0, 0, 64}, payload, sizeof payload);  // claims 64 bytes
  l.run();
  std::vector<uint8_t> want(64, 0xCD);
  memcpy(want.data(), payload, sizeof payload);
  EXPECT_EQ(guest_read(dst, 64), want) << "the bytes after the payload are the next record's, not the update's";
}

// An upload into a texture the same submission has just drawn into, and a
// second upload over the first, each wait for the writes before them
// (synchronization validation reports a hazard otherwise; this layer sees
// the hazard between the two copies, not yet the one after a draw with
// dynamic rendering), and the texture ends with what the uploads wrote.
TEST_F(Xfer, UploadsAfterADrawAndAfterEachOtherWaitForTheWritesBefore) {
  tex_dev().vk.tolerated.push_back("Decoration not allowed on struct members: SpvDecorationInvariant");
  mx_program vp;
  vp.add(mxa::word(io::ald(0, io::attr(0), 2)));
  vp.add(mxa::mov32i(2, 0));
  vp.add(mxa::mov32i(3, 0x3f800000u));
  vp.add(mxa::word(io::ast(0, io::A_POS, 4)));
  vp.add(mxa::self_branch());
  mx_program fp;
  for (unsigned c = 0; c < 4; c++) fp.add(mxa::mov32i(c, 0x3f800000u));
  fp.add(mxa::self_branch());
  const std::vector<uint8_t> vs = io_code(MAXWELL_STAGE_VS, vp.words());
  const std::vector<uint8_t> fs = io_code(MAXWELL_STAGE_FS, fp.words(), {{120, 0xF}});
  program_host prog{};
  prog.stages[0] = {0, guest_bytes(vs), 0, 0, 0};
  prog.stages[1] = {1, guest_bytes(fs), 0, 0, 0};
  prog.stage_mask = 3;
  const uint64_t verts = guest_bytes(floats_bytes({-1, -1, 3, -1, -1, 3}));  // covers the target
  tex_ptr t = make_guest({NVN_TARGET_2D, 37, 8, 8, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET});
  // The GPU's from the start: no game-memory upload comes between.
  renderer_mark_gpu_owned(t.get());
  renderer_flush();
  st_defaults();
  st.colour[0] = t.get();
  st.colour_count = 1;
  st.targets_changed = 1;
  st.viewports[0] = {0, 0, 8, 8};
  st.program = &prog;
  st.attribs[0] = 22u;
  st.attrib_count = 1;
  st.streams[0][0] = 8;
  st.stream_count = 1;
  st.vertex_buffers[0] = {verts, 24};
  cmd_record r{};
  r.op = CMD_DRAW_ARRAYS;
  r.a1 = 4;
  r.a3 = 3;
  // Until the draw is not skipped for its program or pipeline still being
  // made; the draw stays in the open submission.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const uint64_t drawn = stat_draws, building = cum_build_skips;
    draw(&r, false);
    if (stat_draws != drawn || cum_build_skips == building || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  list l;
  upload(l, operand(t.get()), guest_bytes(std::vector<uint8_t>(8 * 8 * 4, 9)));
  upload(l, operand(t.get(), {0, 0, 0, 8, 1, 1}), guest_bytes(std::vector<uint8_t>(8 * 4, 5)));  // the first row
  l.run();
  std::vector<uint8_t> want(8 * 8 * 4, 9);
  std::fill(want.begin(), want.begin() + 8 * 4, 5);
  EXPECT_EQ(image_bytes(t->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4), want);
  st_defaults();
}

TEST_F(Xfer, AFenceRecordGivesItsSyncTheSubmissionThatCarriesTheList) {
  const uint64_t sync = guest_alloc(64);
  memset(reinterpret_cast<void *>(sync), 0, 64);
  const std::vector<uint8_t> zero(64, 0);
  tex_ptr t = make_guest({NVN_TARGET_2D, 37, 4, 4});
  list l;
  upload(l, operand(t.get()), guest_bytes(zero));
  l.rec(CMD_FENCE_SYNC, {0});  // no sync: nothing
  l.rec(CMD_FENCE_SYNC, {sync});
  const uint64_t carrying = vk_pending_seq();
  l.run();
  sync_host *h = nvn_sync_record(sync);
  EXPECT_EQ(h->fenced.load(), 1);
  EXPECT_EQ(h->fence.load(), carrying);
  EXPECT_GE(vk_completed_seq(), carrying);
}

// GPU ticks are 614.4 per microsecond of the host clock, without overflow.
TEST_F(Xfer, CounterReportsCarryGpuTicksOfTheHostClock) {
  EXPECT_EQ(xfer_ticks_of_ns(1000000000ull), 614400000ull);
  EXPECT_EQ(xfer_ticks_of_ns(~0ull), uint64_t((unsigned __int128)(~0ull) * 384 / 625));
  if (kFrozen) GTEST_SKIP() << "frozen mode: one timestamp per frame";
  ASSERT_EQ(vk_counter_mode(), 2) << "lavapipe writes timestamps on its queue";
  const uint64_t reports = guest_alloc(64);
  list l;
  const uint64_t t0 = plat_now_ns();
  l.rec(CMD_REPORT_COUNTER, {0, reports});
  l.run();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  l.rec(CMD_REPORT_COUNTER, {0, reports + 32});
  l.run();
  const uint64_t t1 = plat_now_ns();
  uint64_t a[2], b[2];
  memcpy(a, reinterpret_cast<const void *>(reports), 16);
  memcpy(b, reinterpret_cast<const void *>(reports + 32), 16);
  EXPECT_EQ(a[0], 0u);
  EXPECT_EQ(b[0], 0u);
  // The GPU's times, brought onto the host clock: inside the interval, and
  // 30 ms or more apart (1 ms of slack for the clock calibration).
  const uint64_t slack = xfer_ticks_of_ns(1000000);
  EXPECT_GE(a[1] + slack, xfer_ticks_of_ns(t0));
  EXPECT_LE(b[1], xfer_ticks_of_ns(t1) + slack);
  EXPECT_GE(b[1] - a[1] + slack, xfer_ticks_of_ns(30000000));
}

// With the frame fence waited one frame late, a report 16 bytes after the
// previous one is that one plus the last GPU frame's length.
TEST_F(Xfer, ALateFenceReportFollowsThePreviousOneByAGpuFrame) {
  if (kFrozen) GTEST_SKIP() << "GPU-query mode only";
  ASSERT_EQ(vk_counter_mode(), 2);
  ASSERT_TRUE(overlap_on()) << "the test runs with CORVHOST_GPU_OVERLAP=1";
  // A frame far longer than the list can take to run, however slow the
  // build or busy the machine: the report taken now always comes before the
  // previous one plus a frame.
  const uint64_t frame = xfer_ticks_of_ns(60000000000ull);
  g_last_gpu_frame_ticks.store(frame);
  const uint64_t reports = guest_alloc(128);
  list l;
  l.rec(CMD_REPORT_COUNTER, {1, reports});
  l.rec(CMD_REPORT_COUNTER, {1, reports + 16});
  l.rec(CMD_REPORT_COUNTER, {1, reports + 64});
  const uint64_t t0 = plat_now_ns();
  l.run();
  uint64_t ts[3];
  const uint64_t at[3] = {reports, reports + 16, reports + 64};
  for (int i = 0; i < 3; i++) memcpy(&ts[i], reinterpret_cast<const void *>(at[i] + 8), 8);
  EXPECT_EQ(ts[1], ts[0] + frame);
  EXPECT_GE(ts[2], xfer_ticks_of_ns(t0)) << "not 16 bytes after the previous report: the time now";
  EXPECT_LT(ts[2], ts[0] + frame);
}

TEST_F(Xfer, FrozenReportsOfOneFrameCarryOneTimestamp) {
  if (!kFrozen) GTEST_SKIP() << "frozen mode only";
  ASSERT_EQ(vk_counter_mode(), 1);
  const uint64_t reports = guest_alloc(64);
  list l;
  l.rec(CMD_REPORT_COUNTER, {0, reports});
  l.run();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  l.rec(CMD_REPORT_COUNTER, {0, reports + 48});
  l.run();
  uint64_t a, b;
  memcpy(&a, reinterpret_cast<const void *>(reports + 8), 8);
  memcpy(&b, reinterpret_cast<const void *>(reports + 56), 8);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a, b);
}

// ---- Texture copies -----------------------------------------------------------

constexpr uint32_t RGBA8 = 37, RGBA8UI = 39, D32F = 52;

// The copy's edge cases, each read back and compared texel by texel against
// what the copy must write.
TEST_F(Xfer, TextureCopiesMapRegionsScalesAndSamples) {
  // Mirror: the destination's row y is the source's row 5 - y.
  {
    SCOPED_TRACE("vertical mirror");
    tex_ptr s = make_guest({NVN_TARGET_2D, RGBA8, 8, 6}), d = make_guest({NVN_TARGET_2D, RGBA8, 8, 6});
    const std::vector<uint8_t> px = random_bytes(rng_, 8 * 6 * 4);
    list l;
    upload(l, operand(s.get()), guest_bytes(px));
    copy(l, operand(s.get()), operand(d.get()), COPY_FLAG_MIRROR_Y);
    l.run();
    const std::vector<uint8_t> got = image_bytes(d->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    for (uint32_t y = 0; y < 6; y++) ASSERT_EQ(0, memcmp(&got[y * 32], &px[(5 - y) * 32], 32)) << "row " << y;
  }
  // Integer texels with the linear flag: nearest, each texel doubled.
  {
    SCOPED_TRACE("integer texture with linear filter");
    tex_ptr s = make_guest({NVN_TARGET_2D, RGBA8UI, 4, 4}), d = make_guest({NVN_TARGET_2D, RGBA8UI, 8, 8});
    const std::vector<uint8_t> px = random_bytes(rng_, 4 * 4 * 4);
    list l;
    upload(l, operand(s.get()), guest_bytes(px));
    copy(l, operand(s.get()), operand(d.get()), 1);
    l.run();
    const std::vector<uint8_t> got = image_bytes(d->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    for (uint32_t y = 0; y < 8; y++)
      for (uint32_t x = 0; x < 8; x++)
        ASSERT_EQ(0, memcmp(&got[(y * 8 + x) * 4], &px[((y / 2) * 4 + x / 2) * 4], 4)) << x << "," << y;
  }
  // A source region reaching past the image's right or bottom edge is cut
  // at the edge, and the 4 texels left are stretched over the destination's
  // 16 (nearest: each source texel four times across or down).
  for (const bool across : {true, false}) {
    SCOPED_TRACE(across ? "source region past the right edge" : "source region past the bottom edge");
    const uint32_t dw = across ? 16 : 8, dh = across ? 8 : 16;
    tex_ptr s = make_guest({NVN_TARGET_2D, RGBA8, 8, 8}), d = make_guest({NVN_TARGET_2D, RGBA8, dw, dh});
    const std::vector<uint8_t> px = random_bytes(rng_, 8 * 8 * 4);
    const copy_operand from = across ? operand(s.get(), {4, 0, 0, 8, 8, 1}) : operand(s.get(), {0, 4, 0, 8, 8, 1});
    list l;
    upload(l, operand(s.get()), guest_bytes(px));
    upload(l, operand(d.get()), guest_bytes(std::vector<uint8_t>(dw * dh * 4, 0)));
    copy(l, from, operand(d.get()), 0);
    l.run();
    const std::vector<uint8_t> got = image_bytes(d->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    for (uint32_t y = 0; y < dh; y++)
      for (uint32_t x = 0; x < dw; x++) {
        const uint32_t sx = across ? 4 + x / 4 : x, sy = across ? y : 4 + y / 4;
        ASSERT_EQ(0, memcmp(&got[(y * dw + x) * 4], &px[(sy * 8 + sx) * 4], 4)) << x << "," << y;
      }
  }
  // A destination level that does not exist: nothing is written.
  {
    SCOPED_TRACE("missing destination level");
    tex_ptr s = make_guest({NVN_TARGET_2D, RGBA8, 4, 4}), d = make_guest({NVN_TARGET_2D, RGBA8, 4, 4});
    list l;
    upload(l, operand(s.get()), guest_bytes(std::vector<uint8_t>(64, 7)));
    upload(l, operand(d.get()), guest_bytes(std::vector<uint8_t>(64, 0)));
    copy(l, operand(s.get()), with_level(operand(d.get()), 1), 0);
    l.run();
    EXPECT_EQ(image_bytes(d->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4), std::vector<uint8_t>(64, 0));
  }
  // Render scale 2 on both: the game's region (2,1 4x3) is (4,2 8x6) of the images.
  {
    SCOPED_TRACE("render scale 2");
    renderer_set_scale(2, 2);
    renderer_set_alloc_scale(2, 2);
    const desc rt{NVN_TARGET_2D, RGBA8, 64, 36, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET};
    tex_ptr s = make_guest(rt), d = make_guest(rt);
    vk_texture *sb = renderer_mark_gpu_owned(s.get()), *db = renderer_mark_gpu_owned(d.get());
    ASSERT_TRUE(sb->scalable && db->scalable);
    const std::vector<uint8_t> px = random_bytes(rng_, 128 * 72 * 4);
    fill_image(sb, VK_IMAGE_ASPECT_COLOR_BIT, px);
    fill_image(db, VK_IMAGE_ASPECT_COLOR_BIT, std::vector<uint8_t>(px.size(), 0));
    list l;
    copy(l, operand(s.get(), {2, 1, 0, 4, 3, 1}), operand(d.get(), {2, 1, 0, 4, 3, 1}), 0);
    l.run();
    const std::vector<uint8_t> got = image_bytes(db, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    for (uint32_t y = 0; y < 72; y++)
      for (uint32_t x = 0; x < 128; x++) {
        const bool inside = x >= 4 && x < 12 && y >= 2 && y < 8;
        static const uint8_t none[4] = {0, 0, 0, 0};
        const uint8_t *want = inside ? &px[(y * 128 + x) * 4] : none;
        ASSERT_EQ(0, memcmp(&got[(y * 128 + x) * 4], want, 4)) << x << "," << y;
      }
    renderer_set_scale(1, 1);
    renderer_set_alloc_scale(1, 1);
  }
}

// A downsample of a multisampled target resolves it: 2 samples where the
// device has them (lavapipe offers 1 and 4).
TEST_F(Xfer, ADownsampleOfAMultisampledTargetResolves) {
  const uint32_t samples = (g_vk.props.limits.framebufferColorSampleCounts & VK_SAMPLE_COUNT_2_BIT) ? 2 : 4;
  tex_ptr ms =
      make_guest({NVN_TARGET_2D_MULTISAMPLE, RGBA8, 16, 16, 1, 1, samples, NVN_TEXTURE_FLAG_RENDER_TARGET});
  tex_ptr one = make_guest({NVN_TARGET_2D, RGBA8, 16, 16, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET});
  ASSERT_EQ(tex_backend(ms.get())->samples, samples);
  cmd_rt_block targets{};
  targets.colour[0] = reinterpret_cast<uint64_t>(ms.get());
  const float colour[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  const copy_operand ops[2] = {operand(ms.get()), operand(one.get())};
  list l;
  l.rec(CMD_SET_RENDER_TARGETS, {1}, &targets, sizeof targets);
  l.rec(CMD_CLEAR_COLOR, {0, 0, 15}, colour, sizeof colour);
  l.rec(CMD_DOWNSAMPLE, {}, ops, sizeof ops);
  l.run();
  const std::vector<uint8_t> got = image_bytes(one->backend, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
  for (size_t i = 0; i < got.size(); i += 4)
    ASSERT_EQ(got[i] | got[i + 1] << 8 | got[i + 2] << 16 | uint32_t(got[i + 3]) << 24, 0xFF0000FFu) << i / 4;
}

// ---- Copy aliases -------------------------------------------------------------

// Two depth textures of one shape, written by the GPU; the source holds a
// depth ramp.
struct depth_pair {
  tex_ptr src, dst;
  std::vector<float> depth;
};
depth_pair make_depth_pair(uint32_t w, uint32_t h) {
  const desc d{NVN_TARGET_2D, D32F, w, h, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET};
  depth_pair p{make_guest(d), make_guest(d), std::vector<float>(size_t(w) * h)};
  for (size_t i = 0; i < p.depth.size(); i++) p.depth[i] = float(i + 1) / float(p.depth.size() + 1);
  list l;
  upload(l, operand(p.src.get()), guest_bytes(floats_bytes(p.depth)));
  upload(l, operand(p.dst.get()), guest_bytes(std::vector<uint8_t>(p.depth.size() * 4, 0)));
  l.run();
  return p;
}

// What a draw's fragment texture slot 0 resolves to when it names `t`.
struct bound_slot {
  texture_pool_host pool{};
  texture_pool_slot slots[2]{};
  maxwell_result result{};
  VkDescriptorImageInfo info{};
};
void bind_and_resolve(texture_host *t, bound_slot &b) {
  b.slots[1].texture = t;
  b.pool.slots = b.slots;
  b.pool.count = 2;
  st.texture_pool = &b.pool;
  st.textures[1][0] = 1;  // texture-pool slot 1, sampler 0
  b.result.tex_count = 1;
  b.result.tex[0].handle_offset = 32;
  b.result.tex[0].type = 1;
  float sc[2], fr[2];
  uint32_t wh[2];
  texture_info(1, &b.result, 0, &b.info, sc, wh, fr);
  st.texture_pool = nullptr;
}

std::vector<float> sampled_depth(VkImageView view, uint32_t w, uint32_t h) {
  const std::vector<float> texels = sample_view(view, w, h);
  std::vector<float> d(size_t(w) * h);
  for (size_t i = 0; i < d.size(); i++) d[i] = texels[4 * i];
  return d;
}

TEST_F(Xfer, AWholeDepthCopyIsSampledFromItsSourceWithoutACopy) {
  depth_pair p = make_depth_pair(16, 16);
  list l;
  copy(l, operand(p.src.get()), operand(p.dst.get()), 0);
  l.run();
  const bool on = kAliases;
  EXPECT_EQ(naliases, on ? 1 : 0);
  // The destination's own image: untouched by an alias, the copy without one.
  const std::vector<uint8_t> own = image_bytes(p.dst->backend, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4);
  EXPECT_EQ(own, on ? std::vector<uint8_t>(own.size(), 0) : floats_bytes(p.depth));
  // A draw that samples the destination reads the source's contents either way.
  bound_slot b;
  bind_and_resolve(p.dst.get(), b);
  EXPECT_EQ(sampled_depth(b.info.imageView, 16, 16), p.depth);
}

TEST_F(Xfer, ClearingAnAliasSourceKeepsWhatTheAliasShows) {
  depth_pair p = make_depth_pair(16, 16);
  cmd_rt_block targets{};
  targets.depth = reinterpret_cast<uint64_t>(p.src.get());
  const float zero = 0.0f;
  uint32_t zero_bits;
  memcpy(&zero_bits, &zero, 4);
  const VkImage src_image = p.src->backend->image;
  list l;
  copy(l, operand(p.src.get()), operand(p.dst.get()), 0);
  l.rec(CMD_SET_RENDER_TARGETS, {0}, &targets, sizeof targets);
  l.rec(CMD_CLEAR_DEPTH_STENCIL, {1, 0, 0}, nullptr, 0, zero_bits);
  l.run();
  EXPECT_EQ(naliases, 0) << "the clear resolved the alias";
  // With an alias the clear gave the source's image to the alias instead of
  // copying it.
  EXPECT_EQ(p.dst->backend->image == src_image, kAliases);
  bound_slot b;
  bind_and_resolve(p.dst.get(), b);
  EXPECT_EQ(sampled_depth(b.info.imageView, 16, 16), p.depth);
  EXPECT_EQ(image_bytes(p.src->backend, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4),
            std::vector<uint8_t>(16 * 16 * 4, 0));
}

TEST_F(Xfer, TheNinthAliasIsACopyAtOnce) {
  std::vector<depth_pair> pairs;
  for (int i = 0; i < 9; i++) pairs.push_back(make_depth_pair(8, 8));
  list l;
  for (depth_pair &p : pairs) copy(l, operand(p.src.get()), operand(p.dst.get()), 0);
  l.run();
  const bool on = kAliases;
  EXPECT_EQ(naliases, on ? 8 : 0);
  for (int i = 0; i < 9; i++) {
    const std::vector<uint8_t> own = image_bytes(pairs[i].dst->backend, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4);
    const bool copied = !on || i == 8;
    EXPECT_EQ(own, copied ? floats_bytes(pairs[i].depth) : std::vector<uint8_t>(own.size(), 0)) << "pair " << i;
  }
}

// Writing only the depth of an alias first copies the stencil it shows from
// its source; the depth is then its own.
TEST_F(Xfer, ADepthOnlyWriteOfAnAliasCopiesItsStencilFirst) {
  const desc ds{NVN_TARGET_2D, 54, 8, 8, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET};
  tex_ptr s = make_guest(ds), d = make_guest(ds);
  vk_texture *sb = renderer_mark_gpu_owned(s.get()), *db = renderer_mark_gpu_owned(d.get());
  ASSERT_EQ(sb->aspect, uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
  std::vector<float> depth(64);
  for (int i = 0; i < 64; i++) depth[i] = float(i) / 64.0f;
  const std::vector<uint8_t> stencil = random_bytes(rng_, 64);
  fill_image(sb, VK_IMAGE_ASPECT_DEPTH_BIT, floats_bytes(depth));
  fill_image(sb, VK_IMAGE_ASPECT_STENCIL_BIT, stencil);
  fill_image(db, VK_IMAGE_ASPECT_DEPTH_BIT, std::vector<uint8_t>(256, 0));
  fill_image(db, VK_IMAGE_ASPECT_STENCIL_BIT, std::vector<uint8_t>(64, 0));
  cmd_rt_block targets{};
  targets.depth = reinterpret_cast<uint64_t>(d.get());
  const float one = 1.0f;
  uint32_t one_bits;
  memcpy(&one_bits, &one, 4);
  list l;
  copy(l, operand(s.get()), operand(d.get()), 0);
  l.run();
  EXPECT_EQ(naliases, kAliases ? 1 : 0);
  l.rec(CMD_SET_RENDER_TARGETS, {0}, &targets, sizeof targets);
  const uint64_t partial = stat_alias_partial;
  l.rec(CMD_CLEAR_DEPTH_STENCIL, {1, 0, 0}, nullptr, 0, one_bits);  // depth only, stencil mask 0
  l.run();
  EXPECT_EQ(naliases, 0);
  EXPECT_EQ(image_bytes(db, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1), stencil);
  EXPECT_EQ(image_bytes(db, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4), floats_bytes(std::vector<float>(64, 1.0f)));
  if (kAliases) EXPECT_EQ(stat_alias_partial - partial, 1u);
}

// A depth copy that scales down takes the nearest texels, by a depth blit or
// (CORVHOST_VK_DEPTH_BLIT_VIA_COLOR) through colour images; the colour
// route's buffer and images are made once and reused.
TEST_F(Xfer, ADownscaledDepthCopyTakesTheNearestTexels) {
  const desc big{NVN_TARGET_2D, D32F, 4, 2, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET};
  const desc small{NVN_TARGET_2D, D32F, 2, 1, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET};
  tex_ptr s = make_guest(big), d = make_guest(small);
  const std::vector<float> src = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
  list l;
  upload(l, operand(s.get()), guest_bytes(floats_bytes(src)));
  upload(l, operand(d.get()), guest_bytes(floats_bytes({0, 0})));
  l.run();
  const uint32_t before = live_allocations();
  copy(l, operand(s.get()), operand(d.get()), 0);
  l.run();
  const uint32_t after_first = live_allocations();
  copy(l, operand(s.get()), operand(d.get()), 0);
  l.run();
  EXPECT_EQ(live_allocations(), after_first);
  baseline_ += after_first - before;  // kept for the process
  EXPECT_EQ(image_bytes(d->backend, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4), floats_bytes({src[5], src[7]}));
}

// A draw resolves the aliases of its targets first: a depth target that is
// an alias's destination gets its own copy even when the draw does not write
// depth ("dst bound"), and a draw that writes the depth of an alias's source
// moves the source's contents to the alias first ("depth write").
TEST_F(Xfer, ADrawResolvesTheAliasesOfItsDepthTarget) {
  tex_dev().vk.tolerated.push_back("Decoration not allowed on struct members: SpvDecorationInvariant");
  mx_program vp;
  vp.add(mxa::word(io::ald(0, io::attr(0), 2)));
  vp.add(mxa::mov32i(2, 0));
  vp.add(mxa::mov32i(3, 0x3f800000u));
  vp.add(mxa::word(io::ast(0, io::A_POS, 4)));
  vp.add(mxa::self_branch());
  mx_program fp;
  for (unsigned c = 0; c < 4; c++) fp.add(mxa::mov32i(c, 0x3f800000u));
  fp.add(mxa::self_branch());
  const std::vector<uint8_t> vs = io_code(MAXWELL_STAGE_VS, vp.words());
  const std::vector<uint8_t> fs = io_code(MAXWELL_STAGE_FS, fp.words(), {{120, 0xF}});
  program_host prog{};
  prog.stages[0] = {0, guest_bytes(vs), 0, 0, 0};
  prog.stages[1] = {1, guest_bytes(fs), 0, 0, 0};
  prog.stage_mask = 3;
  // A triangle in the corner texel only: the rest of the depth is what the
  // alias held.
  const float tri[6] = {-1, -1, -0.95f, -1, -1, -0.95f};
  const uint64_t verts = guest_bytes(floats_bytes({tri[0], tri[1], tri[2], tri[3], tri[4], tri[5]}));
  tex_ptr colour = make_guest({NVN_TARGET_2D, RGBA8, 16, 16, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET});
  struct row {
    const char *what;
    bool target_is_alias;  // else the alias's source is the target
    bool depth_write;
  } rows[] = {{"dst bound", true, false}, {"depth write", false, true}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    depth_pair p = make_depth_pair(16, 16);
    list l;
    copy(l, operand(p.src.get()), operand(p.dst.get()), 0);
    l.run();
    ASSERT_EQ(naliases, kAliases ? 1 : 0);
    st_defaults();
    st.colour[0] = colour.get();
    st.colour_count = 1;
    st.depth = c.target_is_alias ? p.dst.get() : p.src.get();
    st.targets_changed = 1;
    st.viewports[0] = {0, 0, 16, 16};
    st.program = &prog;
    st.attribs[0] = 22u;
    st.attrib_count = 1;
    st.streams[0][0] = 8;
    st.stream_count = 1;
    st.vertex_buffers[0] = {verts, sizeof tri};
    st.depth_stencil[0] = c.depth_write;  // depth test
    st.depth_stencil[1] = c.depth_write;  // depth write
    st.depth_stencil[2] = 8;              // always
    cmd_record r{};
    r.op = CMD_DRAW_ARRAYS;
    r.a1 = 4;
    r.a3 = 3;
    // Until the draw is not skipped for its program or pipeline still being
    // made (inline translation makes that rare).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const uint64_t drawn = stat_draws, building = cum_build_skips;
      draw(&r, false);
      if (stat_draws != drawn || cum_build_skips == building || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    vk_end_pass();
    renderer_flush();
    EXPECT_EQ(naliases, 0);
    const std::vector<uint8_t> own = image_bytes(p.dst->backend, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4);
    EXPECT_EQ(0, memcmp(own.data() + 64, floats_bytes(p.depth).data() + 64, own.size() - 64))
        << "the alias's own image holds the source's depth";
    st_defaults();
  }
}

// A depth copy that scales up interpolates through the upsampling draw: a
// 2-texel ramp stretched to 4 texels keeps its ends and lies between them.
TEST_F(Xfer, AnUpscaledDepthCopyInterpolates) {
  const desc small{NVN_TARGET_2D, D32F, 2, 1, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET};
  const desc big{NVN_TARGET_2D, D32F, 4, 1, 1, 1, 0, NVN_TEXTURE_FLAG_RENDER_TARGET};
  tex_ptr s = make_guest(small), d = make_guest(big);
  list l;
  upload(l, operand(s.get()), guest_bytes(floats_bytes({0.25f, 0.75f})));
  upload(l, operand(d.get()), guest_bytes(floats_bytes({0, 0, 0, 0})));
  copy(l, operand(s.get()), operand(d.get()), 0);
  l.run();
  std::vector<float> got(4);
  const std::vector<uint8_t> raw = image_bytes(d->backend, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 4);
  memcpy(got.data(), raw.data(), 16);
  EXPECT_FLOAT_EQ(got[0], 0.25f);
  EXPECT_FLOAT_EQ(got[3], 0.75f);
  EXPECT_GT(got[1], 0.25f);
  EXPECT_LT(got[1], got[2]);
  EXPECT_LT(got[2], 0.75f);
}

}  // namespace
