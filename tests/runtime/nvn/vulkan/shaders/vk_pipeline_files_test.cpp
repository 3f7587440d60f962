// The two pipeline-cache file formats without any file or device: the cache
// file's head and the stored-binary files, with the damaged forms the
// loaders must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/vulkan/shaders/vk_pipeline_files.h"

namespace {

const pcache_device kDevice{0x10005, 0x2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// The driver's data as a device writes it: a version-one header, then bytes.
std::vector<uint8_t> driver_data(size_t extra, const pcache_device &d = kDevice) {
  std::vector<uint8_t> v(32 + extra);
  const uint32_t w[4] = {32, 1, d.vendor, d.device};
  memcpy(v.data(), w, 16);
  memcpy(v.data() + 16, d.uuid, 16);
  for (size_t i = 0; i < extra; i++) v[32 + i] = uint8_t(i * 31 + 7);
  return v;
}

std::vector<uint8_t> cache_file(const std::vector<uint8_t> &data) {
  std::vector<uint8_t> f(PCACHE_HEAD_SIZE);
  pcache_head(data.data(), data.size(), f.data());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

int check(const std::vector<uint8_t> &f, size_t *n = nullptr) {
  size_t dummy = 0;
  return pcache_file_check(f.data(), f.size(), kDevice, n ? n : &dummy);
}

TEST(PipelineCacheFile, AWholeFileGivesItsDataBack) {
  for (size_t extra : {0, 1, 1000}) {
    const std::vector<uint8_t> d = driver_data(extra), f = cache_file(d);
    size_t n = 0;
    ASSERT_EQ(check(f, &n), PCACHE_OK) << extra;
    EXPECT_EQ(n, d.size());
    EXPECT_EQ(memcmp(f.data() + PCACHE_HEAD_SIZE, d.data(), n), 0);
  }
}

TEST(PipelineCacheFile, DamagedAndForeignFilesAreRefused) {
  const std::vector<uint8_t> good = cache_file(driver_data(200));
  pcache_device other = kDevice;
  other.uuid[15] ^= 1;
  std::vector<uint8_t> v2 = driver_data(8);
  v2[4] = 2;
  std::vector<uint8_t> small_header = driver_data(8);
  small_header[0] = 16;
  const struct {
    const char *name;
    std::vector<uint8_t> file;
    int verdict;
  } rows[] = {
      {"empty", {}, PCACHE_SHORT},
      {"head alone", std::vector<uint8_t>(good.begin(), good.begin() + PCACHE_HEAD_SIZE), PCACHE_SHORT},
      {"cut by one byte", std::vector<uint8_t>(good.begin(), good.end() - 1), PCACHE_LENGTH},
      {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + PCACHE_HEAD_SIZE + 40), PCACHE_LENGTH},
      {"one byte more", [&] { auto f = good; f.push_back(0); return f; }(), PCACHE_LENGTH},
      {"a data byte changed", [&] { auto f = good; f[PCACHE_HEAD_SIZE + 100] ^= 0x80; return f; }(), PCACHE_CHECKSUM},
      {"another mark", [&] { auto f = good; f[3] = 'X'; return f; }(), PCACHE_MARK},
      {"another head version", [&] { auto f = good; f[4] = 2; return f; }(), PCACHE_MARK},
      {"the driver's data without a head", driver_data(200), PCACHE_MARK},
      {"another header version", cache_file(v2), PCACHE_HEADER},
      {"a header too small", cache_file(small_header), PCACHE_HEADER},
      {"another device", cache_file(driver_data(8, other)), PCACHE_DEVICE},
      {"another vendor", [&] { pcache_device o = kDevice; o.vendor++; return cache_file(driver_data(8, o)); }(),
       PCACHE_DEVICE},
  };
  for (const auto &r : rows) EXPECT_EQ(check(r.file), r.verdict) << r.name << ": " << pcache_verdict_text(check(r.file));
}

// ---- stored binaries ---------------------------------------------------------------

const uint8_t kKey[20] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> binaries_file(uint32_t count) {
  static uint8_t keys[8][32], data[8][64];
  pb_binary b[8];
  for (uint32_t i = 0; i < count; i++) {
    for (int j = 0; j < 32; j++) keys[i][j] = uint8_t(i * 16 + j);
    for (int j = 0; j < 64; j++) data[i][j] = uint8_t(i + j * 3);
    b[i] = {keys[i], 4 + 4 * i, data[i], 10 + 6 * i};
  }
  return pb_file_encode(kKey, sizeof kKey, b, count);
}

void put32(std::vector<uint8_t> &f, size_t at, uint32_t v) { memcpy(f.data() + at, &v, 4); }

TEST(PipelineBinaryFile, WrittenFilesReadBackRecordForRecord) {
  for (uint32_t count : {1u, 3u, 8u}) {
    const std::vector<uint8_t> f = binaries_file(count);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(memcmp(f.data(), "CVPB", 4), 0);
    pb_binary got[PB_MAX_BINARIES];
    uint32_t n = 0;
    ASSERT_TRUE(pb_file_parse(f.data(), f.size(), kKey, sizeof kKey, got, &n)) << count;
    ASSERT_EQ(n, count);
    for (uint32_t i = 0; i < n; i++) {
      EXPECT_EQ(got[i].key_size, 4 + 4 * i);
      EXPECT_EQ(got[i].size, 10u + 6 * i);
      EXPECT_EQ(got[i].key[1], uint8_t(i * 16 + 1));
      EXPECT_EQ(got[i].data[got[i].size - 1], uint8_t(i + (got[i].size - 1) * 3));
    }
  }
  char hex[65];
  pb_key_hex(kKey, 4, hex);
  EXPECT_STREQ(hex, "deadbeef");
}

TEST(PipelineBinaryFile, FilesThatBreakTheFormatAreRefused) {
  const std::vector<uint8_t> good = binaries_file(2);
  const size_t n_at = 8 + sizeof kKey;  // the binary count
  uint8_t other_key[sizeof kKey];
  memcpy(other_key, kKey, sizeof kKey);
  other_key[7] ^= 1;
  const struct {
    const char *name;
    std::vector<uint8_t> file;
    const uint8_t *key;
    uint32_t key_size;
  } rows[] = {
      {"16 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 16), kKey, sizeof kKey},
      {"another magic", [&] { auto f = good; f[0] = 'X'; return f; }(), kKey, sizeof kKey},
      {"a key for another pipeline", good, other_key, sizeof kKey},
      {"a key of another size", good, kKey, sizeof kKey - 1},
      {"a key size of 33", [&] { auto f = good; put32(f, 4, 33); return f; }(), kKey, 33},
      {"no binaries", [&] { auto f = good; put32(f, n_at, 0); return f; }(), kKey, sizeof kKey},
      {"nine binaries", [&] { auto f = good; put32(f, n_at, 9); return f; }(), kKey, sizeof kKey},
      {"three binaries where two are", [&] { auto f = good; put32(f, n_at, 3); return f; }(), kKey, sizeof kKey},
      {"a binary key of 33 bytes", [&] { auto f = good; put32(f, n_at + 4, 33); return f; }(), kKey, sizeof kKey},
      {"a binary of 0 bytes", [&] { auto f = good; put32(f, n_at + 8 + 4, 0); put32(f, n_at + 8 + 8, 0); return f; }(),
       kKey, sizeof kKey},
      {"ends inside a record", std::vector<uint8_t>(good.begin(), good.end() - 3), kKey, sizeof kKey},
      {"a size past the end", [&] { auto f = good; put32(f, n_at + 8 + 4, 0xffff); return f; }(), kKey, sizeof kKey},
  };
  for (const auto &r : rows) {
    pb_binary got[PB_MAX_BINARIES];
    uint32_t n = 0;
    EXPECT_FALSE(pb_file_parse(r.file.data(), r.file.size(), r.key, r.key_size, got, &n)) << r.name;
  }
  // And nothing the format cannot hold is written.
  pb_binary b{kKey, 4, kKey, 0};
  EXPECT_TRUE(pb_file_encode(kKey, 4, &b, 1).empty()) << "an empty binary";
  EXPECT_TRUE(pb_file_encode(kKey, 0, &b, 1).empty()) << "an empty key";
  EXPECT_TRUE(pb_file_encode(kKey, 4, &b, 0).empty()) << "no binaries";
}

}  // namespace
