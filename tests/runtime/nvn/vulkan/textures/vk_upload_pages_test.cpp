// Texture uploads driven by the real page write tracking of the guest heap
// (the kernel's write watch over the guest range), on lavapipe with the
// validation layer: bytes the processor writes into a texture's storage
// reach the image in the next checked frame with nothing hashed, only the
// rows of the written pages are copied, and the whole image always equals
// the storage; unchanged textures are neither hashed nor copied; storage
// outside the tracked heap is still watched by hashing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nvn/exec/exec_state.h"
#include "nvn/vulkan/submit/slow_count.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/textures/bc_decode.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "platform/plat_mem.h"
#include "vk_upload_fixture.h"

// The settings file's binding lines belong to the input bindings.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}
extern "C" const char *game_level_name(void) { return "-"; }

// The frame the work belongs to: outside the render queue's items it is the
// present count, which the test advances as the present path does.
std::atomic<uint64_t> &g_test_frame = g_present_count;

namespace {

using namespace vkup;

std::atomic<uint64_t> &g_uploads = g_slow.n_uploads, &g_upload_bytes = g_slow.upload_bytes,
                      &g_full_hashes = g_slow.n_hashes;

class PagesUpload : public UploadDevice {
 protected:
  void SetUp() override {
    UploadDevice::SetUp();
    if (!ok_) return;
    ASSERT_TRUE(pt_init()) << "no page write tracking on this system";
  }
  static void frame(uint64_t f, texture_host *t) {
    g_test_frame = f;
    vk_tex(t, 0);
    renderer_flush();
  }
};

uint32_t phase_of(const texture_host *t) { return uint32_t(reinterpret_cast<uintptr_t>(t->backend) >> 6) & 7; }
uint64_t check_frame(const texture_host *t, uint64_t from) {
  while ((phase_of(t) + from) % 8 != 0) from++;
  return from;
}

uint8_t *storage(const texture_host *t) { return reinterpret_cast<uint8_t *>(t->guest_addr); }

void fill_random(const texture_host *t, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint64_t n = tegra_total_size(&t->layout);
  uint8_t *p = storage(t);
  for (uint64_t i = 0; i < n; i++) p[i] = uint8_t(rng());
}

// Every level of every layer of the image against the test's own reading
// of the storage (deswizzled or linear rows; BC decoded on the processor
// when the image holds decoded texels). Reading the storage writes nothing.
void expect_image_is_storage(const texture_host *t) {
  const vk_texture *r = t->backend;
  const tegra_layout &l = t->layout;
  const format_info &row = *l.format;
  const uint32_t bpb = row.bytes_per_block;
  for (uint32_t i = 0; i < std::max<uint32_t>(l.layers, 1); i++) {
    for (uint32_t n = 0; n < l.levels; n++) {
      SCOPED_TRACE("layer " + std::to_string(i) + " level " + std::to_string(n));
      tegra_level_rec lv{};
      const uint8_t *at = level_at(t, i, n, &lv);
      const uint64_t row_bytes = uint64_t{lv.blocks_wide} * bpb;
      std::vector<uint8_t> want(row_bytes * lv.blocks_high);
      if (t->flags & NVN_TEXTURE_FLAG_LINEAR) {
        for (uint32_t y = 0; y < lv.blocks_high; y++) std::memcpy(&want[y * row_bytes], at + y * t->stride, row_bytes);
      } else {
        ASSERT_TRUE(tegra_deswizzle(at, UINT64_MAX, want.data(), lv.blocks_wide, lv.blocks_high, 1, bpb,
                                    lv.block_height_log2, lv.block_depth_log2));
      }
      std::vector<uint8_t> got;
      if (r->bc_kind) {
        std::vector<uint8_t> texels(size_t(lv.width) * lv.height * 4);
        ASSERT_TRUE(bc_decode(r->bc_kind, want.data(), want.size(), lv.width, lv.height, texels.data()));
        want = texels;
        got = read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, n, i, 4);
      } else {
        got = read_level(r, VK_IMAGE_ASPECT_COLOR_BIT, n, i, bpb, row.block_width, row.block_height);
      }
      ASSERT_EQ(got.size(), want.size());
      size_t first = 0;
      while (first < got.size() && got[first] == want[first]) first++;
      ASSERT_EQ(first, got.size()) << "the image differs from the storage from byte " << first;
    }
  }
}

struct written {
  const char *name;
  desc d;
  uint64_t stride;      // linear rows; 0: block-linear
  uint32_t layer, level;
  int64_t offset;       // from the start of that level of that layer; below 0, from its end
  uint32_t length;      // bytes written there
  uint64_t copied;      // bytes the upload takes from the storage; 0: not checked
};

// The processor writes a few bytes into a texture that was uploaded: on
// the texture's next check (every frame once it has been seen to change)
// the image equals the storage again, nothing was hashed, and only the
// bands of rows the written pages hold were copied. A 2048 x 2048 RGBA8
// texture (16 MB) has rows of blocks of 1 MB: one byte costs one of them,
// eight bytes across the boundary of two rows of blocks cost both.
TEST_F(PagesUpload, WrittenPagesReachTheNextFrameWithoutAHash) {
  const written cases[] = {
      {"one byte of a 16 MB texture", {NVN_TARGET_2D, 37, 2048, 2048}, 0, 0, 0, 5 << 20 | 777, 1, 1 << 20},
      {"eight bytes across two rows of blocks", {NVN_TARGET_2D, 37, 2048, 2048}, 0, 0, 0, (9 << 20) - 4, 8,
       2 << 20},
      {"the last row of blocks of an odd-sized level", {NVN_TARGET_2D, 1, 301, 157, 1, 2}, 0, 0, 0, -3, 1, 0},
      {"layer 2, level 1 of an array", {NVN_TARGET_2D_ARRAY, 37, 256, 200, 3, 3}, 0, 2, 1, 3000, 2, 0},
      {"the smallest level of a cube", {NVN_TARGET_CUBEMAP, 41, 64, 64, 1, 4}, 0, 4, 3, 12, 4, 0},
      // The page holds rows 37 to 41.
      {"linear rows 1088 bytes apart", {NVN_TARGET_2D, 37, 256, 64}, 1088, 0, 0, 40 * 1088 + 16, 4, 5 * 1088},
      {"BC1 blocks", {NVN_TARGET_2D, 65, 512, 512, 1, 2}, 0, 0, 0, 70000, 8, 0},
  };
  for (const written &c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make_guest(c.d, c.stride);
    fill_random(t.get(), 3);
    frame(0, t.get());
    ASSERT_TRUE(t->backend->uploaded);
    const uint64_t hashes = g_full_hashes, samples = prof_tex_samples.load();
    tegra_level_rec lv{};
    uint8_t *at = level_at(t.get(), c.layer, c.level, &lv);
    const uint64_t offset =
        c.offset >= 0 ? uint64_t(c.offset)
                      : tegra_level_span(lv.blocks_wide, lv.blocks_high, lv.depth, t->layout.format->bytes_per_block,
                                         lv.block_height_log2, lv.block_depth_log2) -
                            uint64_t(-c.offset);
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round ? "dynamic: the next frame" : "static: its next check frame");
      for (uint32_t k = 0; k < c.length; k++) at[offset + k] ^= uint8_t(0x5A + round + k);
      const uint64_t f = round ? g_test_frame + 1 : check_frame(t.get(), 1);
      const uint64_t uploads = g_uploads, bytes = g_upload_bytes;
      frame(f, t.get());
      EXPECT_EQ(g_uploads - uploads, 1u);
      if (c.copied) EXPECT_EQ(g_upload_bytes - bytes, c.copied);
      EXPECT_LT(g_upload_bytes - bytes, tegra_total_size(&t->layout));
      EXPECT_TRUE(t->backend->dynamic);
      expect_image_is_storage(t.get());
    }
    EXPECT_EQ(g_full_hashes, hashes) << "written pages were hashed";
    EXPECT_EQ(prof_tex_samples.load(), samples);
    backend_texture_destroyed(t.get());
  }
}

// Writes one byte in each 4 KiB page of the texture's storage.
void write_every_page(const texture_host *t, uint32_t salt) {
  const uint64_t n = tegra_total_size(&t->layout);
  for (uint64_t at = salt % 4096; at < n; at += 4096) storage(t)[at] ^= uint8_t(0x11 + salt);
}

// A texture whose every page was written is uploaded whole from the watch
// alone, without a hash. The budgeted verification of the quiet texture
// later hashes it once and takes that hash as its new reference: it does
// not upload the texture again. A write the watch does not see (another
// query took the page's mark) after that is found by the next verification
// and reaches the image.
TEST_F(PagesUpload, TheVerificationAfterUploadsFromTheWatchUploadsOnlyWhatChanged) {
  auto t = make_guest({NVN_TARGET_2D, 37, 512, 512});
  fill_random(t.get(), 7);
  frame(0, t.get());
  ASSERT_TRUE(t->backend->uploaded);
  const uint64_t bytes = tegra_total_size(&t->layout);
  write_every_page(t.get(), 1);
  uint64_t uploads = g_uploads, moved = g_upload_bytes, hashes = g_full_hashes;
  uint64_t f = check_frame(t.get(), 1);
  frame(f, t.get());
  ASSERT_TRUE(t->backend->dynamic);
  EXPECT_EQ(g_upload_bytes - moved, bytes);
  EXPECT_EQ(g_full_hashes, hashes);
  expect_image_is_storage(t.get());

  // Quiet frames through the verification, due 120 frames after frame 0's
  // full hash.
  uploads = g_uploads;
  hashes = g_full_hashes;
  for (f++; f <= 130; f++) frame(f, t.get());
  EXPECT_EQ(g_full_hashes - hashes, 1u) << "no verification ran";
  EXPECT_EQ(g_uploads - uploads, 0u) << "the verification uploaded a texture the image already held";
  expect_image_is_storage(t.get());

  // A write hidden from the watch: nothing until the next verification
  // (frame 240), which uploads it.
  storage(t.get())[bytes / 2 + 5] ^= 0xA5;
  std::vector<uint64_t> marks(bytes / 4096);
  uint64_t granularity = 0;
  ASSERT_GE(plat_written_pages(t->guest_addr, bytes, marks.data(), int64_t(marks.size()), &granularity), 1);
  uploads = g_uploads;
  for (; f < 240; f++) frame(f, t.get());
  EXPECT_EQ(g_uploads - uploads, 0u) << "the watch saw the hidden write after all";
  for (; f <= 250; f++) frame(f, t.get());
  EXPECT_EQ(g_uploads - uploads, 1u);
  expect_image_is_storage(t.get());
}

// Pages the GPU writes leave the watch without an answer. After an upload
// from the watch the stored hash is stale, so even storage that is back to
// what it held at the last full hash (the processor wrote every page, then
// wrote them back) is uploaded, not taken as unchanged.
TEST_F(PagesUpload, AStaleHashIsNeverTakenAsUnchanged) {
  auto t = make_guest({NVN_TARGET_2D, 37, 512, 512});
  fill_random(t.get(), 8);
  frame(0, t.get());
  write_every_page(t.get(), 2);
  uint64_t f = check_frame(t.get(), 1);
  frame(f, t.get());
  ASSERT_TRUE(t->backend->dynamic);
  write_every_page(t.get(), 2);
  const uint64_t bytes = tegra_total_size(&t->layout);
  st.storage[0][0] = {t->guest_addr, bytes};
  vc_mark_sbufs(st.storage[0]);
  st.storage[0][0] = {};
  uint32_t g = 0;
  EXPECT_EQ(vk_pages_changed(t->guest_addr, bytes, 0, &g), -1) << "the GPU marks did not take";
  const uint64_t uploads = g_uploads;
  frame(f + 1, t.get());
  pt_reset();
  EXPECT_EQ(g_uploads - uploads, 1u);
  expect_image_is_storage(t.get());
}

// Unchanged textures: a dynamic 16 MB one, checked every frame, and a
// static 1 MB one on its check frames, are neither hashed nor copied (each
// check is a watch skip) for 100 frames.
TEST_F(PagesUpload, UnchangedTexturesAreNeitherHashedNorCopied) {
  auto big = make_guest({NVN_TARGET_2D, 37, 2048, 2048});
  auto small = make_guest({NVN_TARGET_2D, 37, 512, 512});
  fill_random(big.get(), 4);
  fill_random(small.get(), 5);
  frame(0, big.get());
  frame(0, small.get());
  storage(big.get())[100] ^= 1;
  const uint64_t seen = check_frame(big.get(), 1);
  frame(seen, big.get());
  ASSERT_TRUE(big->backend->dynamic);
  const uint64_t hashes = g_full_hashes, samples = prof_tex_samples.load(), uploads = g_uploads;
  const uint64_t skips = prof_tex_watch_skips.load();
  uint64_t checks = 0;
  for (uint64_t f = seen + 1; f <= seen + 100; f++) {
    g_test_frame = f;
    vk_tex(big.get(), 0);
    vk_tex(small.get(), 0);
    renderer_flush();
    checks += 1 + ((phase_of(small.get()) + f) % 8 == 0);
  }
  EXPECT_EQ(g_full_hashes, hashes);
  EXPECT_EQ(prof_tex_samples.load(), samples);
  EXPECT_EQ(g_uploads, uploads);
  EXPECT_EQ(prof_tex_watch_skips.load() - skips, checks);
  EXPECT_FALSE(small->backend->dynamic);
  expect_image_is_storage(big.get());
}

// Storage outside the tracked heap (guest memory below it) has no page
// generations: changes are still found by hashing, a sampled word on the
// static texture's check frame, then any byte by the full hash of every
// frame once it is dynamic.
TEST_F(PagesUpload, StorageOutsideTheTrackedHeapIsStillHashed) {
  auto t = make_guest({NVN_TARGET_2D, 37, 256, 256});
  t->guest_addr = GUEST_ALIAS_BASE + 0x4000000;
  fill_random(t.get(), 6);
  uint32_t g = 0;
  ASSERT_EQ(pages_written(t->guest_addr, 4096, 0, &g, true), -1) << "the storage is tracked after all";
  frame(0, t.get());
  ASSERT_TRUE(t->backend->uploaded);
  const uint64_t hashes = g_full_hashes;
  storage(t.get())[0] ^= 0xFF;  // a word the sample reads
  frame(check_frame(t.get(), 1), t.get());
  EXPECT_TRUE(t->backend->dynamic);
  EXPECT_EQ(g_full_hashes - hashes, 1u);
  expect_image_is_storage(t.get());
  storage(t.get())[8] ^= 0xFF;  // one the sample skips
  frame(g_test_frame + 1, t.get());
  EXPECT_EQ(g_full_hashes - hashes, 2u);
  expect_image_is_storage(t.get());
}

}  // namespace
