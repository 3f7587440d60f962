// The write watch over the guest range, against the kernel's own behaviour:
// pages written between two queries are reported once, the list's overflow
// re-protects the whole range, refused ranges leave the marks alone, the
// range stays watched after a reset, writes by the kernel on our behalf
// count, and a forked child writes its copy freely.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cpu.h"
#include "platform/plat_mem.h"

namespace {

constexpr uint64_t kPage = 4096;
// A range of the game heap of its own, away from the other tests.
constexpr uint64_t kBase = GUEST_HEAP_BASE + 0x40000000ull;
constexpr uint64_t kPages = 64;

volatile uint8_t *page(uint64_t i) { return reinterpret_cast<volatile uint8_t *>(kBase + i * kPage); }

std::vector<uint64_t> written(uint64_t base = kBase, uint64_t size = kPages * kPage, int64_t capacity = 4096) {
  std::vector<uint64_t> v(static_cast<size_t>(capacity));
  uint64_t gran = 0;
  const int64_t n = plat_written_pages(base, size, v.data(), capacity, &gran);
  EXPECT_GE(n, 0);
  EXPECT_EQ(gran, kPage);
  v.resize(size_t(n < 0 ? 0 : n));
  return v;
}

std::vector<uint64_t> pages_of(std::initializer_list<uint64_t> idx) {
  std::vector<uint64_t> v;
  for (uint64_t i : idx) v.push_back(kBase + i * kPage);
  return v;
}

class WriteWatch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_write_watch) << "the kernel refused the userfaultfd write protection or the pagemap scan";
    written();  // a clean start: everything protected
    ASSERT_TRUE(written().empty());
  }
};

TEST_F(WriteWatch, WrittenPagesAreReportedOnceAndNotAgain) {
  page(3)[17] = 1;
  page(7)[0] = 2;
  page(8)[4095] = 3;
  page(7)[100] = 4;  // a second write to a page counts once
  const uint8_t r = page(20)[0];  // reads are not writes
  (void)r;
  EXPECT_EQ(written(), pages_of({3, 7, 8}));
  EXPECT_TRUE(written().empty());
  page(8)[1] = 5;
  EXPECT_EQ(written(), pages_of({8}));
}

TEST_F(WriteWatch, AQueryOfPartOfTheRangeLeavesTheRestMarked) {
  page(2)[0] = 1;
  page(40)[0] = 1;
  EXPECT_EQ(written(kBase, 16 * kPage), pages_of({2}));
  EXPECT_EQ(written(), pages_of({40}));
}

TEST_F(WriteWatch, AFullListResetsTheWholeRange) {
  for (uint64_t i : {1, 5, 9, 30, 50, 63}) page(i)[0] = 1;
  // Room for two: the list is full, so every mark of the range is reset.
  EXPECT_EQ(written(kBase, kPages * kPage, 2), pages_of({1, 5}));
  EXPECT_TRUE(written().empty());
}

TEST_F(WriteWatch, RefusedRangesLeaveTheMarksAlone) {
  page(63)[0] = 1;
  uint64_t a[4];
  uint64_t gran = 0;
  // A range that ends past the reservation, and one with no room.
  EXPECT_EQ(plat_written_pages(kBase, GUEST_HI - kBase + kPage, a, 4, &gran), -1);
  EXPECT_EQ(plat_written_pages(kBase, kPages * kPage, a, 0, &gran), -1);
  EXPECT_EQ(written(), pages_of({63}));
}

TEST_F(WriteWatch, AResetRangeIsWatchedAgainAndItsPagesCountAsWritten) {
  ASSERT_TRUE(plat_reset_guest(kBase, kBase + kPages * kPage));
  ASSERT_TRUE(g_write_watch);
  // After the remap nothing is protected: every page is reported once.
  EXPECT_EQ(written().size(), size_t(kPages));
  EXPECT_TRUE(written().empty());
  page(12)[0] = 9;
  EXPECT_EQ(written(), pages_of({12}));
  EXPECT_EQ(page(12)[0], 9);
}

TEST_F(WriteWatch, WritesByTheKernelCount) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char text[] = "kernel";
  ASSERT_EQ(write(fds[1], text, sizeof text), ssize_t(sizeof text));
  ASSERT_EQ(read(fds[0], const_cast<uint8_t *>(page(33)), sizeof text), ssize_t(sizeof text));
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(memcmp(const_cast<const uint8_t *>(page(33)), text, sizeof text), 0);
  EXPECT_EQ(written(), pages_of({33}));
}

TEST_F(WriteWatch, AForkedChildWritesItsCopyFreely) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's writes to protected pages must simply land.
    for (uint64_t i = 0; i < kPages; i++) page(i)[0] = uint8_t(i + 1);
    bool ok = true;
    for (uint64_t i = 0; i < kPages; i++) ok &= page(i)[0] == uint8_t(i + 1);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's own marks are untouched by the child's writes.
  EXPECT_TRUE(written().empty());
  page(4)[0] = 1;
  EXPECT_EQ(written(), pages_of({4}));
}

}  // namespace
