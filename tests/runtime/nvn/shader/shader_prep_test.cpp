// Start-up preparation over game files built in the test: shader containers
// in a RomFS folder tree and in the segments of a main executable (LZ4 from
// liblz4), which stages the index takes and which it must pass over, and
// the preparation run's counting, progress, cancelling and seen-file
// pruning against a stand-in of the build side that notes what it is given.
#include <gtest/gtest.h>
#include <lz4.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nvn/shader/shader_hash.h"
#include "nvn/shader/shader_prep.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/shader/shader_seen.h"
#include "nvn/vulkan/shaders/vk_prepare.h"
#include "shader_rec_fixture.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

namespace fs = std::filesystem;
using testsupport::count;
using testsupport::slurp;
using testsupport::spit;

// ---- the build side, as the run sees it ----

struct build_double {
  bool device = true;
  std::vector<shader_rec> given;
  std::vector<std::vector<uint8_t>> first, second;  // the blobs' bytes, with 256 after
  uint64_t fails = 0;                                // a vs hash whose "translation" fails
  int queued = 0, ends = 0;
  int *cancel_after_first = nullptr;
} B;

bool renderer_prepare_begin(void) { return B.device; }
bool renderer_prepare(const shader_rec *r, const prep_blob *a, const prep_blob *b) {
  B.given.push_back(*r);
  B.first.emplace_back(a->code, a->code + a->length + 256);
  B.second.emplace_back(b->code ? b->code : a->code, b->code ? b->code + b->length + 256 : a->code);
  if (B.cancel_after_first) *B.cancel_after_first = 1;
  if (r->vs_hash == B.fails) return false;
  B.queued += 3;
  return true;
}
// Jobs finish one per look.
int renderer_prepare_pending(void) { return B.queued > 0 ? B.queued-- : 0; }
void renderer_prepare_end(void) { B.ends++; }

namespace {

// ---- game files ----

void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }

struct stage_def {
  std::vector<uint8_t> code;  // code and constants
  uint32_t const_offset, const_size;
};

// Stage code of `n` bytes whose last `consts` are its constant data.
stage_def stage(uint8_t seed, uint32_t n = 256, uint32_t consts = 32) {
  stage_def s{std::vector<uint8_t>(n), n - consts, consts};
  for (uint32_t i = 0; i < n; i++) s.code[i] = uint8_t(seed * 31 + i * 7);
  return s;
}
// The stage's hash (of its bytes only, for a stage whose constants would lie past them).
uint64_t hash_of(const stage_def &s) {
  const size_t n = s.const_offset + s.const_size;
  return shader_code_hash(s.code.data(), n < s.code.size() ? n : s.code.size());
}

// A container of programs of up to six stages each (a stage list slot
// holds a stage of the table, in order).
std::vector<uint8_t> container(const std::vector<std::vector<stage_def>> &programs) {
  const size_t table = 128, lists = table + 64 * programs.size();
  size_t nstages = 0;
  for (auto &p : programs) nstages += p.size();
  const size_t recs = lists + 64 * programs.size(), ctls = recs + 32 * nstages;
  size_t code = ctls + 1872 * nstages;
  code = (code + 255) & ~size_t(255);
  size_t size = code;
  for (auto &p : programs)
    for (auto &s : p) size += (s.code.size() + 255) & ~size_t(255);
  std::vector<uint8_t> c(size);
  memcpy(c.data(), "BNSH\0\0\0\0", 8);
  put16(c, 12, 0xFEFF);
  put16(c, 22, 64);
  put32(c, 28, uint32_t(size));
  memcpy(&c[64], "grsc", 4);
  put32(c, 64 + 28, uint32_t(programs.size()));
  put64(c, 64 + 32, table);
  size_t k = 0, at = code;
  for (size_t p = 0; p < programs.size(); p++) {
    put64(c, table + 64 * p + 16, lists + 64 * p);
    for (size_t s = 0; s < programs[p].size(); s++, k++) {
      const stage_def &d = programs[p][s];
      put64(c, lists + 64 * p + 8 * (s + 1), recs + 32 * k);
      put64(c, recs + 32 * k + 8, ctls + 1872 * k);
      put64(c, recs + 32 * k + 16, at);
      put32(c, recs + 32 * k + 24, uint32_t(d.code.size()));
      put32(c, ctls + 1872 * k + 1788, d.const_size);
      put32(c, ctls + 1872 * k + 1792, d.const_offset);
      memcpy(&c[at], d.code.data(), d.code.size());
      at += (d.code.size() + 255) & ~size_t(255);
    }
  }
  return c;
}

void write_file(const fs::path &p, const std::vector<uint8_t> &bytes, size_t at = 0) {
  fs::create_directories(p.parent_path());
  std::vector<uint8_t> out(at, 0xEE);
  out.insert(out.end(), bytes.begin(), bytes.end());
  spit(p.string(), std::string(out.begin(), out.end()));
}

// An executable with read-only data (LZ4) and data (stored) segments.
std::vector<uint8_t> nso(const std::vector<uint8_t> &rodata, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> packed(LZ4_compressBound(int(rodata.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char *>(rodata.data()), reinterpret_cast<char *>(packed.data()),
                                     int(rodata.size()), int(packed.size()));
  packed.resize(size_t(n));
  std::vector<uint8_t> f(0x100);
  memcpy(f.data(), "NSO0", 4);
  put32(f, 12, 1u << 1);  // segment 1 compressed
  const uint32_t ro_at = 0x100, data_at = ro_at + uint32_t(packed.size());
  put32(f, 16 + 16, ro_at);
  put32(f, 24 + 16, uint32_t(rodata.size()));
  put32(f, 96 + 4, uint32_t(packed.size()));
  put32(f, 16 + 32, data_at);
  put32(f, 24 + 32, uint32_t(data.size()));
  put32(f, 96 + 8, uint32_t(data.size()));
  f.insert(f.end(), packed.begin(), packed.end());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

std::vector<std::pair<int, int>> g_progress;
void note_progress(int done, int total) { g_progress.push_back({done, total}); }

class Prep : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::current_path();
    game_ = dir_.path + "/game";
    romfs_ = game_ + "/romfs";
    fs::create_directories(romfs_);
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
    // Nothing of an earlier case: its index, its list, what its run handed
    // to the build side and the progress it reported.
    shader_prep_index_clear();
    unsetenv("CORVHOST_SHADER_LIST");
    B = build_double{};
    g_progress.clear();
  }
  void TearDown() override { ASSERT_EQ(chdir(cwd_.c_str()), 0); }
  test_tmp_dir dir_{"prep-"};
  std::string cwd_, game_, romfs_;
};

TEST_F(Prep, TheIndexTakesStagesFromContainersInTheRomfsAndTheMainExecutable) {
  const stage_def deep7 = stage(1), deep8 = stage(2), aligned = stage(3), unaligned = stage(4), shared = stage(5),
                  other = stage(6), hidden = stage(7), wrong_name = stage(8), ro = stage(9), rw = stage(10);
  stage_def no_consts = stage(11), past_end = stage(12);
  no_consts.const_offset = 0;
  past_end.const_offset = uint32_t(past_end.code.size()) + 4;
  write_file(romfs_ + "/1/2/3/4/5/6/7/deep.bfsha", container({{deep7}}));
  write_file(romfs_ + "/1/2/3/4/5/6/7/8/deeper.bfsha", container({{deep8}}));
  write_file(romfs_ + "/a/aligned.arc", container({{aligned}}), 16);
  write_file(romfs_ + "/a/unaligned.arc", container({{unaligned}}), 4);
  // One stage in two containers and twice in one program: one entry.
  write_file(romfs_ + "/b/effects.ptcl", container({{shared, other, shared}}));
  write_file(romfs_ + "/b/more.ptcl", container({{shared}, {no_consts, past_end}}));
  write_file(romfs_ + "/.hidden/skip.bfsha", container({{hidden}}));
  write_file(romfs_ + "/b/shaders.bin", container({{wrong_name}}));
  std::vector<uint8_t> rodata(64, 0x55), data(8, 0);
  const std::vector<uint8_t> c1 = container({{ro}}), c2 = container({{rw}});
  rodata.insert(rodata.end(), c1.begin(), c1.end());
  data.insert(data.end(), c2.begin(), c2.end());
  write_file(game_ + "/exefs/main", nso(rodata, data));

  EXPECT_EQ(shader_prep_index(romfs_.c_str()), 6u);
  struct row {
    const char *what;
    const stage_def &s;
    bool indexed;
  } rows[] = {
      {"seven folders down", deep7, true},      {"eight folders down", deep8, false},
      {"at an offset of 16", aligned, true},    {"at an offset of 4", unaligned, false},
      {"in two containers", shared, true},      {"beside it", other, true},
      {"in a hidden folder", hidden, false},    {"in a file of another name", wrong_name, false},
      {"without constant data", no_consts, false}, {"constants past the code", past_end, false},
      {"in compressed read-only data", ro, true}, {"in stored data", rw, true},
  };
  for (const row &r : rows) {
    const prep_index_entry *e = shader_prep_lookup(hash_of(r.s));
    EXPECT_EQ(e != nullptr, r.indexed) << r.what;
    if (e && r.indexed) {
      EXPECT_EQ(e->length, r.s.const_offset + r.s.const_size) << r.what;
      EXPECT_EQ(e->const_offset, r.s.const_offset) << r.what;
    }
  }
  // The fingerprint does not depend on the order of indexing.
  const uint64_t f = shader_prep_fingerprint();
  shader_prep_index_clear();
  shader_prep_index_bytes(container({{rw}, {ro}, {other, shared}, {aligned, deep7}}).data(),
                          container({{rw}, {ro}, {other, shared}, {aligned, deep7}}).size(), 0);
  EXPECT_EQ(shader_prep_fingerprint(), f);
}

// The same code hashes alike wherever it lies; one changed instruction
// word makes another hash.
TEST_F(Prep, CodeHashesAlikeInMemoryAndInAContainer) {
  const stage_def s = stage(20, 512, 64);
  std::vector<uint8_t> at_one = s.code, at_two(s.code.size() + 4096);
  memcpy(at_two.data() + 4096, s.code.data(), s.code.size());
  const std::vector<uint8_t> c = container({{s}});
  shader_prep_index_bytes(c.data(), c.size(), 0);
  EXPECT_EQ(shader_code_hash(at_one.data(), 512), shader_code_hash(at_two.data() + 4096, 512));
  ASSERT_NE(shader_prep_lookup(shader_code_hash(at_one.data(), 512)), nullptr);
  at_one[200] ^= 0x01;
  EXPECT_EQ(shader_prep_lookup(shader_code_hash(at_one.data(), 512)), nullptr);
}


TEST_F(Prep, NothingToPrepareWithoutAListOrASeenFile) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(shader_prep_run(romfs_.c_str(), nullptr, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[shader] preparation: no variant list\n");
  EXPECT_EQ(shader_prep_index_size(), 0u) << "nothing indexed";
  spit(dir_.path + "/list.txt", "G vs=1 fs=2\n");
  setenv("CORVHOST_SHADER_LIST", (dir_.path + "/list.txt").c_str(), 1);
  B.device = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(shader_prep_run(romfs_.c_str(), nullptr, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[shader] preparation: no GPU device yet\n");
  B.device = true;
}

TEST_F(Prep, ARunCountsPreparedSeenNotFoundAndFailedAndNoneStopsIt) {
  const stage_def vs = stage(30), fs = stage(31), bad = stage(32), cs = stage(33);
  write_file(romfs_ + "/shaders/all.bfsha", container({{vs, fs}, {bad}, {cs}}));
  const shader_rec good = rec_graphics(hash_of(vs), hash_of(fs)), missing_fs = rec_graphics(hash_of(vs), 0x1234),
                   fails = rec_graphics(hash_of(bad), hash_of(fs));
  shader_rec compute;
  ASSERT_TRUE(shader_rec_parse("C cs=1 l=8,8,1", &compute));
  compute.vs_hash = hash_of(cs);
  B.fails = hash_of(bad);
  spit(dir_.path + "/list.txt", rec_line(good) + "\n" + rec_line(missing_fs) + "\nnot a record\n" + rec_line(fails) + "\r\n" +
                                     rec_line(compute) + "\n");
  setenv("CORVHOST_SHADER_LIST", (dir_.path + "/list.txt").c_str(), 1);
  // The seen file holds the good record again and one of unknown code; it
  // has no fingerprint yet, so the run prunes it before it counts.
  fs::create_directories("cache");
  spit("cache/shader_seen.txt", rec_line(good) + "\n" + rec_line(rec_graphics(0x77, 0x78)) + "\n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(shader_prep_run(romfs_.c_str(), note_progress, nullptr));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[shader] prepared 2 + 1 seen before, not found 1 (1 failed; index 4 shaders in "), std::string::npos)
      << log;
  ASSERT_EQ(B.given.size(), 4u) << "the list's good, failing and compute records, then the good one again";
  // The stages handed over are the game file's bytes, then zeros.
  EXPECT_EQ(std::vector<uint8_t>(B.first[0].begin(), B.first[0].begin() + 256), vs.code);
  EXPECT_EQ(std::vector<uint8_t>(B.second[0].begin(), B.second[0].begin() + 256), fs.code);
  EXPECT_EQ(std::vector<uint8_t>(B.second[0].begin() + 256, B.second[0].end()), std::vector<uint8_t>(256, 0));
  EXPECT_EQ(B.given[2].kind, 'C');
  EXPECT_EQ(B.given[3].vs_hash, good.vs_hash);
  EXPECT_EQ(slurp("cache/shader_seen.txt").find(rec_line(rec_graphics(0x77, 0x78))), std::string::npos);
  EXPECT_EQ(B.ends, 1) << "the batch ends once nothing is pending";
  ASSERT_FALSE(g_progress.empty());
  EXPECT_EQ(g_progress.front(), std::make_pair(0, 0));
  EXPECT_EQ(g_progress.back(), std::make_pair(4, 4));
  for (size_t i = 1; i < g_progress.size(); i++) EXPECT_GE(g_progress[i].first, g_progress[i - 1].first);
}

TEST_F(Prep, ACancelledRunStopsHandingOutWorkAndSkipsTheEndOfTheBatch) {
  const stage_def vs = stage(40), fs = stage(41), fs2 = stage(42);
  write_file(romfs_ + "/s.bfsha", container({{vs, fs, fs2}}));
  spit(dir_.path + "/list.txt",
       rec_line(rec_graphics(hash_of(vs), hash_of(fs))) + "\n" + rec_line(rec_graphics(hash_of(vs), hash_of(fs2))) + "\n");
  setenv("CORVHOST_SHADER_LIST", (dir_.path + "/list.txt").c_str(), 1);
  int cancel = 0;
  B.cancel_after_first = &cancel;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(shader_prep_run(romfs_.c_str(), note_progress, &cancel));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[shader] prepared 1 + 0 seen before, not found 0, skipped (0 failed"), std::string::npos) << log;
  EXPECT_EQ(B.given.size(), 1u);
  EXPECT_EQ(B.ends, 0);
  EXPECT_EQ(g_progress.back(), std::make_pair(2, 2));
}

// A seen file from other game files keeps only the records whose code is
// still there, under the new fingerprint; a second run leaves it alone.
TEST_F(Prep, ASeenFileOfOtherGameFilesIsPrunedOnce) {
  const stage_def vs = stage(50), fs = stage(51);
  write_file(romfs_ + "/s.bfsha", container({{vs, fs}}));
  const std::string kept = rec_line(rec_graphics(hash_of(vs), hash_of(fs))), gone = rec_line(rec_graphics(0x71, 0x72));
  fs::create_directories("cache");
  spit("cache/shader_seen.txt", "# shader_seen game 0000000000000001\n" + kept + "\r\n" + gone + "\ngarbage\n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(shader_prep_run(romfs_.c_str(), nullptr, nullptr));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[shader] prepared 0 + 1 seen before, not found 0 "), std::string::npos) << log;
  char head[64];
  snprintf(head, sizeof head, "# shader_seen game %016llx\n", (unsigned long long)shader_prep_fingerprint());
  const std::string pruned = std::string(head) + kept + "\n";
  EXPECT_EQ(slurp("cache/shader_seen.txt"), pruned);
  const auto when = fs::last_write_time("cache/shader_seen.txt");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(shader_prep_run(romfs_.c_str(), nullptr, nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp("cache/shader_seen.txt"), pruned);
  EXPECT_EQ(fs::last_write_time("cache/shader_seen.txt"), when) << "not written again";
  EXPECT_EQ(B.given.size(), 2u);
}

}  // namespace
