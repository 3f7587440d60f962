// The transient ring on the runtime's device: chunks are reused only after
// the GPU passed their last submission (held deterministically by the GPU
// gate), large requests, alignment, guest sources, and what happens when
// memory runs out.
#include "nvn/vulkan/submit/vk_transient.h"

#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/plat_mem.h"
#include "vk_submit_fixture.h"

namespace {

constexpr uint64_t kMB = 1048576;

class Transient : public testing::Test {
 protected:
  void SetUp() override {
    SUB_NEED_DEVICE();
    renderer_flush();
    // Each case counts and places chunks from an empty ring, in device
    // memory again: the chunks and the fallback earlier cases left go.
    queue_quiet();
    vk_transient_destroy();
  }
  void TearDown() override {
    g_chunk_create_fn = nullptr;
    if (sub_device().ok) gate_finish();
  }
  // Makes sure the slot holds work, so that the submission is made.
  static void submit() {
    vk_cmd();
    renderer_submit();
  }
  static int chunk_of(VkBuffer b) {
    for (int i = 0; i < vk_transient_chunks(); i++)
      if (vk_transient_chunk(i).buffer == b) return i;
    return -1;
  }
};

// A chunk whose submission the GPU has not finished is never handed out
// again; once it has, a request that no longer fits the active chunk takes
// it before a new chunk is made (the active chunk itself, finished, is
// taken from its start first).
TEST_F(Transient, AChunkIsNotReusedBeforeItsSubmissionCompletes) {
  const uint64_t gate = gate_close();
  const vk_slice a = vk_transient(40 * kMB, 16);
  const uint64_t na = vk_pending_seq();
  std::memset(a.host, 0xA5, 64);
  submit();
  const vk_slice b = vk_transient(40 * kMB, 16);
  submit();
  const vk_slice c = vk_transient(40 * kMB, 16);
  const uint64_t nc = vk_pending_seq();
  // The next small request bumps in the chunk just taken, however the list
  // of chunks grew on the way.
  const vk_slice after_c = vk_transient(16, 16);
  EXPECT_EQ(after_c.buffer, c.buffer);
  EXPECT_EQ(after_c.offset, 40 * kMB);
  EXPECT_EQ(vk_transient_chunk(chunk_of(c.buffer)).used, 40 * kMB + 16);
  submit();
  EXPECT_NE(b.buffer, a.buffer);
  EXPECT_NE(c.buffer, a.buffer);
  EXPECT_NE(c.buffer, b.buffer);
  EXPECT_LT(vk_completed_seq(), na);
  EXPECT_EQ(vk_transient_chunk(chunk_of(a.buffer)).last_use, na);

  gate_open(gate);
  vk_wait_seq(nc);
  // The active chunk, finished, starts again at its start; the next request
  // no longer fits it.
  const vk_slice again = vk_transient(40 * kMB, 16);
  EXPECT_EQ(again.buffer, c.buffer);
  EXPECT_EQ(again.offset, 0u);
  const int count = vk_transient_chunks();
  const vk_slice d = vk_transient(40 * kMB, 16);
  EXPECT_EQ(vk_transient_chunks(), count) << "a finished chunk was there to take";
  EXPECT_EQ(d.buffer, a.buffer) << "the first finished chunk";
  EXPECT_EQ(d.offset, 0u);
  submit();
}

// Once the GPU has finished every submission that took bytes from the
// active chunk, the next submission's uploads start at the chunk's start
// again (memory the CPU's caches still hold); while one of them is pending,
// the bump goes on past its bytes.
TEST_F(Transient, TheNextSubmissionStartsAtTheChunkStartOnceTheGpuPassed) {
  vk_transient(1 * kMB, 16);
  submit();
  renderer_flush();
  vk_cmd();  // the next submission starts
  const vk_slice a = vk_transient(4096, 16);
  EXPECT_EQ(a.offset, 0u);
  std::memset(a.host, 0x5A, 4096);

  const uint64_t gate = gate_close();
  submit();  // a's submission, held by the gate
  vk_cmd();
  const vk_slice b = vk_transient(4096, 16);
  EXPECT_EQ(b.buffer, a.buffer);
  EXPECT_GE(b.offset, a.offset + 4096) << "a's bytes are still the GPU's";
  std::memset(b.host, 0x11, 4096);
  for (int i = 0; i < 4096; i++) ASSERT_EQ(a.host[i], 0x5A) << i;
  submit();
  gate_open(gate);
  renderer_flush();
}

TEST_F(Transient, ARequestOver64MBGetsAChunkOfExactlyItsSize) {
  const uint64_t len = 64 * kMB + 4099;
  const vk_slice s = vk_transient(len, 16);
  const vk_chunk_info c = vk_transient_chunk(vk_transient_active());
  EXPECT_EQ(c.buffer, s.buffer);
  EXPECT_EQ(c.size, len);
  EXPECT_EQ(c.used, len);
  EXPECT_EQ(s.offset, 0u);
  s.host[len - 1] = 7;  // the whole span is mapped
  submit();
}

TEST_F(Transient, AlignmentAndCopies) {
  struct row {
    uint64_t align, want;
  };
  for (const row r : {row{1, 16}, row{16, 16}, row{64, 64}, row{256, 256}, row{48, 48}, row{80, 80}}) {
    vk_transient(3, 16);  // leaves the next offset unaligned
    const vk_slice s = vk_transient(8, r.align);
    EXPECT_EQ(s.offset % r.want, 0u) << "align " << r.align;
  }
  uint8_t data[100];
  for (int i = 0; i < 100; i++) data[i] = (uint8_t)(i * 7 + 3);
  const vk_slice copy = vk_transient_copy(data, sizeof data, 64);
  EXPECT_EQ(copy.offset % 64, 0u);
  EXPECT_EQ(std::memcmp(copy.host, data, sizeof data), 0);

  // Length 0 still takes 16 bytes and copies nothing.
  const vk_slice empty = vk_transient_copy(nullptr, 0, 16);
  const vk_slice next = vk_transient(1, 16);
  EXPECT_EQ(next.buffer, empty.buffer);
  EXPECT_EQ(next.offset, empty.offset + 16);
  submit();
}

TEST_F(Transient, AGuestSourceMustLieInsideGuestMemory) {
  ASSERT_TRUE(g_guest_reserved);
  uint8_t *guest = reinterpret_cast<uint8_t *>(GUEST_HEAP_BASE + 0x10000);
  for (int i = 0; i < 64; i++) guest[i] = (uint8_t)(0x40 + i);
  const vk_slice ok = vk_transient_copy_guest(GUEST_HEAP_BASE + 0x10000, 64, 16, "upload source");
  ASSERT_NE(ok.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(std::memcmp(ok.host, guest, 64), 0);

  uint8_t host[64] = {};
  struct row {
    uint64_t addr, len;
  };
  testing::internal::CaptureStderr();
  for (const row r : {row{reinterpret_cast<uint64_t>(host), 64}, row{g_hi - 32, 64}, row{g_lo - 16, 32},
                      row{~0ull - 8, 64}}) {
    const vk_slice s = vk_transient_copy_guest(r.addr, r.len, 16, "upload source");
    EXPECT_EQ(s.buffer, VK_NULL_HANDLE) << std::hex << r.addr;
    EXPECT_EQ(s.host, nullptr);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  char want[128];
  snprintf(want, sizeof want, "[vk] upload source at %llx (64 bytes) lies outside guest memory: skipped\n",
           (unsigned long long)(g_hi - 32));
  EXPECT_NE(log.find(want), std::string::npos) << log;
  submit();
}

// Out of device memory: the chunk goes to system memory, and so does every
// later one.
TEST_F(Transient, DeviceMemoryFullFallsBackToSystemMemory) {
  static int device_tries, host_tries;
  device_tries = host_tries = 0;
  g_chunk_create_fn = [](const VkBufferCreateInfo *bi, const VmaAllocationCreateInfo *ai, VkBuffer *buf,
                         VmaAllocation *mem, VmaAllocationInfo *info) -> VkResult {
    if (ai->usage != VMA_MEMORY_USAGE_AUTO_PREFER_HOST) {
      device_tries++;
      return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    host_tries++;
    return vmaCreateBuffer(g_vk.vma, bi, ai, buf, mem, info);
  };
  const int before = vk_transient_chunks();
  testing::internal::CaptureStderr();
  const vk_slice s = vk_transient(1024, 16);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(s.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(vk_transient_chunks(), before + 1);
  EXPECT_EQ(device_tries, 1);
  EXPECT_EQ(host_tries, 1);
  // A second chunk goes straight to system memory.
  vk_transient(64 * kMB, 16);
  EXPECT_EQ(vk_transient_chunks(), before + 2);
  EXPECT_EQ(device_tries, 1);
  EXPECT_EQ(host_tries, 2);
  const std::string full = "[vk] transient ring: device-local memory full after " + std::to_string(before) +
                           " chunks, system memory from now on\n";
  EXPECT_NE(log.find(full), std::string::npos) << log;
  EXPECT_NE(log.find("[vk] memory (ring chunk failed) heap 0 "), std::string::npos) << log;
  EXPECT_NE(log.find("[vk] transient ring: memory type "), std::string::npos) << log;
  submit();
}

// No memory at all: the ring waits for every submitted submission and takes
// a chunk the GPU has passed.
TEST_F(Transient, NoMemoryWaitsForTheGpuAndReusesAChunk) {
  // Two chunks, both finished.
  vk_transient(40 * kMB, 16);
  vk_transient(40 * kMB, 16);
  submit();
  renderer_flush();
  const int count = vk_transient_chunks();
  ASSERT_EQ(count, 2);
  g_chunk_create_fn = [](const VkBufferCreateInfo *, const VmaAllocationCreateInfo *ai, VkBuffer *, VmaAllocation *,
                         VmaAllocationInfo *) -> VkResult {
    return ai->usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST ? VK_ERROR_OUT_OF_HOST_MEMORY
                                                          : VK_ERROR_OUT_OF_DEVICE_MEMORY;
  };
  const uint64_t gate = gate_close();
  const uint64_t base = vk_pending_seq();
  testing::internal::CaptureStderr();
  // The recording thread takes one 40 MB piece per submission: every chunk
  // is soon in flight, and the next request finds none to take.
  std::thread recorder([&] {
    for (int i = 0; i <= count + 1; i++) {
      vk_transient(40 * kMB, 16);
      submit();
    }
  });
  // Slot reuse waits for older numbers; the ring's own wait is for the
  // newest submission.
  const uint64_t waited = wait_for_gpu_wait_from(base);
  gate_open(gate);
  recorder.join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GE(waited, base);
  EXPECT_EQ(vk_transient_chunks(), count);
  EXPECT_NE(log.find("[vk] transient ring: no memory for chunk " + std::to_string(count) + " (64 MB, error -1)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("after waiting for the GPU\n"), std::string::npos) << log;
}

TEST_F(Transient, NothingToReuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_chunk_create_fn = [](const VkBufferCreateInfo *, const VmaAllocationCreateInfo *, VkBuffer *,
                               VmaAllocation *, VmaAllocationInfo *) -> VkResult {
          return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        };
        vk_transient(1000 * kMB, 16);
      },
      testing::ExitedWithCode(3), "the graphics card ran out of memory for uploads \\(1000 MB needed");
}

}  // namespace
