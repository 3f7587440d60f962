// The guest range inside one process: the reservation made before main, the
// HLE heap, commit and protection seen through the kernel's own map, and the
// reset that returns the range to zero-filled read-write memory.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "cpu.h"
#include "core/loader/hle_heap.h"
#include "platform/plat_mem.h"

namespace {

// The permissions /proc/self/maps shows for the mapping that holds addr.
std::string perms_at(uint64_t addr) {
  std::ifstream f("/proc/self/maps");
  std::string line;
  while (std::getline(f, line)) {
    unsigned long long lo, hi;
    char perms[8];
    if (sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) == 3 && addr >= lo && addr < hi) return perms;
  }
  return "unmapped";
}

// The mappings /proc/self/maps shows inside the guest range.
std::string guest_maps() {
  std::ifstream f("/proc/self/maps");
  std::string line, out;
  while (std::getline(f, line)) {
    unsigned long long lo, hi;
    if (sscanf(line.c_str(), "%llx-%llx", &lo, &hi) == 2 && hi > GUEST_LO && lo < GUEST_HI)
      out += line.substr(0, line.find(' ', line.find(' ') + 1)) + "\n";
  }
  return out;
}

uint8_t *at(uint64_t a) { return reinterpret_cast<uint8_t *>(a); }

TEST(GuestRange, ReservedBeforeMainAsOneReadWriteMapping) {
  EXPECT_TRUE(g_guest_reserved);
  EXPECT_EQ(g_lo, GUEST_LO);
  EXPECT_EQ(g_hi, GUEST_HI);
  EXPECT_TRUE(g_write_watch);
  // Untouched memory anywhere in the range reads as zero.
  for (uint64_t a : {GUEST_LO, GUEST_HEAP_BASE + 0x12345678, GUEST_HI - 1}) EXPECT_EQ(*at(a), 0) << std::hex << a;
}

TEST(GuestRange, SecondReservationNamesTheMappingInTheWay) {
  // The range is this process's own: a second attempt must fail and say so.
  ASSERT_TRUE(plat_reset_guest(GUEST_LO, GUEST_HI));  // one mapping again
  EXPECT_FALSE(plat_reserve_guest(GUEST_LO, GUEST_HI));
  EXPECT_STREQ(getenv("CORVHOST_REEXEC_WHY"), "committed private memory at 7000000000-7320000000");
  EXPECT_FALSE(plat_reserve_guest(GUEST_LO, GUEST_LO));
  EXPECT_STREQ(getenv("CORVHOST_REEXEC_WHY"), "mmap error 22, nothing found in the range");
  // A failure leaves the recorded range alone.
  EXPECT_EQ(g_lo, GUEST_LO);
  EXPECT_EQ(g_hi, GUEST_HI);
}

TEST(GuestRange, ProtectionModes) {
  const uint64_t page = GUEST_HEAP_BASE + 0x100000;
  struct {
    int mode;
    const char *perms;
  } cases[] = {{0, "---p"}, {1, "r--p"}, {2, "rw-p"}, {7, "rw-p"}, {0, "---p"}, {-1, "rw-p"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.mode);
    // An unaligned start and length cover every page they touch.
    ASSERT_EQ(plat_protect(page + 0x10, 0x1000, c.mode), 0);
    EXPECT_EQ(perms_at(page), c.perms);
    EXPECT_EQ(perms_at(page + 0x1000), c.perms);
    EXPECT_EQ(perms_at(page + 0x2000), "rw-p");
  }

  // Outside the range the protection changes too, and a missing mapping fails.
  void *host = mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(host, MAP_FAILED);
  uint64_t h = reinterpret_cast<uint64_t>(host);
  EXPECT_EQ(plat_protect(h, 0x1000, 1), 0);
  EXPECT_EQ(perms_at(h), "r--p");
  ASSERT_EQ(munmap(host, 0x2000), 0);
  EXPECT_EQ(plat_protect(h, 0x1000, 2), -1);
}

TEST(GuestRange, CommitIsReadWriteInsideAndRefusedOutside) {
  const uint64_t page = GUEST_HEAP_BASE + 0x200000;
  ASSERT_EQ(plat_protect(page, 0x3000, 1), 0);
  plat_commit(page + 0x1800, 0x1000);  // covers the second and third page
  EXPECT_EQ(perms_at(page), "r--p");
  EXPECT_EQ(perms_at(page + 0x1000), "rw-p");
  EXPECT_EQ(perms_at(page + 0x2000), "rw-p");
  *at(page + 0x2fff) = 1;

  // Host memory never becomes writable through a commit, whatever the span.
  void *host = mmap(nullptr, 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(host, MAP_FAILED);
  uint64_t h = reinterpret_cast<uint64_t>(host);
  struct {
    uint64_t addr, len;
  } outside[] = {
      {h, 0x1000},
      {GUEST_LO - 0x1000, 0x2000},              // starts below the range
      {GUEST_HI - 0x1000, 0x2000},              // ends above it
      {GUEST_LO + 0x1000, UINT64_MAX - 0x800},  // wraps round
  };
  for (auto &c : outside) {
    testing::internal::CaptureStderr();
    plat_commit(c.addr, c.len);
    std::string log = testing::internal::GetCapturedStderr();
    char want[128];
    snprintf(want, sizeof want, "[plat] commit %llx+%llx refused: outside the guest range\n",
             (unsigned long long)c.addr, (unsigned long long)c.len);
    EXPECT_EQ(log, want);
  }
  EXPECT_EQ(perms_at(h), "r--p");
  munmap(host, 0x1000);

  // Nothing at all happens for a zero length, even outside the range.
  testing::internal::CaptureStderr();
  plat_commit(h, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GuestRange, WrittenPagesRefuseRangesOutsideTheReservation) {
  uint64_t addrs[4] = {0};
  uint64_t gran = 0;
  EXPECT_EQ(plat_written_pages(GUEST_LO, GUEST_HI - GUEST_LO + 0x1000, addrs, 4, &gran), -1);
  EXPECT_EQ(plat_written_pages(GUEST_LO - 0x1000, 0x2000, addrs, 4, &gran), -1);
  EXPECT_EQ(plat_written_pages(0x730ffff000ull, 0x1000, addrs, 0, &gran), -1);
}

TEST(GuestRange, ResetReturnsZeroFilledReadWriteMemory) {
  const uint64_t spots[] = {GUEST_MAIN_BASE, GUEST_TLS_BASE + 0x200, GUEST_HLE_HEAP_BASE + 64,
                            GUEST_HEAP_BASE + 0x7654321, GUEST_HI - 8};
  for (uint64_t a : spots) memset(at(a), 0xAB, 8);
  ASSERT_EQ(plat_protect(GUEST_SDK_BASE, 0x4000, 0), 0);
  ASSERT_EQ(plat_protect(GUEST_SUBSDK0_BASE, 0x4000, 1), 0);

  ASSERT_TRUE(plat_reset_guest(GUEST_LO, GUEST_HI));
  for (uint64_t a : spots) {
    uint64_t v;
    memcpy(&v, at(a), 8);
    EXPECT_EQ(v, 0u) << std::hex << a;
  }
  EXPECT_EQ(guest_maps(), "7000000000-7320000000 rw-p\n");
  *at(GUEST_SDK_BASE) = 1;  // the guard is gone

  // The reset never reaches beyond the range or onto unaligned edges.
  struct {
    uint64_t lo, hi;
  } refused[] = {{GUEST_LO - 0x1000, GUEST_LO + 0x1000},
                 {GUEST_HI - 0x1000, GUEST_HI + 0x1000},
                 {GUEST_LO + 0x10, GUEST_LO + 0x2000},
                 {GUEST_LO + 0x2000, GUEST_LO + 0x2000}};
  for (auto &c : refused) EXPECT_FALSE(plat_reset_guest(c.lo, c.hi)) << std::hex << c.lo;
  EXPECT_EQ(*at(GUEST_SDK_BASE), 1);
}

TEST(HleHeap, CarvesInOrderInSixtyFourByteSteps) {
  hle_heap_reset();
  const uint64_t b = GUEST_HLE_HEAP_BASE;
  struct {
    uint64_t size, expect_block;
  } steps[] = {
      {0, b},        // the position, nothing consumed
      {0, b},
      {1, b},        // 64 bytes consumed
      {64, b + 64},
      {65, b + 128},
      {0, b + 256},
      {4096, b + 256},
      {0, b + 256 + 4096},
  };
  for (auto &s : steps) EXPECT_EQ(reinterpret_cast<uint64_t>(hle_alloc(s.size)), s.expect_block) << s.size;
  hle_heap_reset();
  EXPECT_EQ(reinterpret_cast<uint64_t>(hle_alloc(0)), b);
}

TEST(HleHeap, BlocksAreZeroedEvenAfterReuse) {
  hle_heap_reset();
  auto *p = static_cast<uint8_t *>(hle_alloc(300));
  memset(p, 0xCD, 300);
  plat_protect(reinterpret_cast<uint64_t>(p), 300, 1);  // left read-only by its last user
  hle_heap_reset();
  auto *q = static_cast<uint8_t *>(hle_alloc(300));
  ASSERT_EQ(p, q);
  for (int i = 0; i < 300; i++) ASSERT_EQ(q[i], 0) << i;
  q[299] = 1;
}

TEST(HleHeapDeath, ExactlyFullIsAllowedOneByteMoreIsFatal) {
  hle_heap_reset();
  EXPECT_EQ(reinterpret_cast<uint64_t>(hle_alloc(GUEST_HLE_HEAP_SIZE - 64)), GUEST_HLE_HEAP_BASE);
  EXPECT_EQ(reinterpret_cast<uint64_t>(hle_alloc(64)), GUEST_HLE_HEAP_END - 64);
  EXPECT_EQ(reinterpret_cast<uint64_t>(hle_alloc(0)), GUEST_HLE_HEAP_END);
  EXPECT_EXIT(hle_alloc(1), testing::ExitedWithCode(3), "FATAL: HLE heap exhausted\n");

  hle_heap_reset();
  EXPECT_EQ(reinterpret_cast<uint64_t>(hle_alloc(GUEST_HLE_HEAP_SIZE)), GUEST_HLE_HEAP_BASE);
  hle_heap_reset();
  EXPECT_EXIT(hle_alloc(GUEST_HLE_HEAP_SIZE + 1), testing::ExitedWithCode(3), "HLE heap exhausted");
  // A size that would wrap round when rounded up is no small block.
  EXPECT_EXIT(hle_alloc(UINT64_MAX - 10), testing::ExitedWithCode(3), "HLE heap exhausted");
  hle_heap_reset();
  ASSERT_TRUE(plat_reset_guest(GUEST_LO, GUEST_HI));  // give the pages back
}

}  // namespace
