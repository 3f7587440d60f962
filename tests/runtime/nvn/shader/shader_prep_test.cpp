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
#include "shader_prep_fixture.h"
#include "shader_rec_fixture.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

namespace fs = std::filesystem;
using testsupport::count;
using testsupport::slurp;
using testsupport::spit;

// ---- the build side, as the run sees it ----

struct build_double {
  // False makes the run give up with "no GPU device yet" and return false, which the case without
  // a list or seen file checks.
  bool device = true;
  // Every record handed over, in call order, the failing ones included, so cases can check both
  // how many came and which came when.
  std::vector<shader_rec> given;
  std::vector<std::vector<uint8_t>> first, second;  // the blobs' bytes, with 256 after
  uint64_t fails = 0;                                // a vs hash whose "translation" fails
  // queued stands for the jobs still being built: each accepted record adds three and each look at
  // renderer_prepare_pending takes one away. ends counts the closed batches.
  int queued = 0, ends = 0;
  // When set, points at the cancel flag the run was given, so that the flag goes up in the middle
  // of the first hand-over.
  int *cancel_after_first = nullptr;
} B;

bool renderer_prepare_begin(void) { return B.device; }
bool renderer_prepare(const shader_rec *r, const prep_blob *a, const prep_blob *b) {
  B.given.push_back(*r);
  // Reads 256 bytes past the stage's length, so the blob's storage must reach that far. The
  // counting case checks that those bytes are zeros.
  B.first.emplace_back(a->code, a->code + a->length + 256);
  // A compute record has no second stage: with b->code null both ends of the range are a->code,
  // and an empty entry is stored. That keeps first and second in step with given.
  B.second.emplace_back(b->code ? b->code : a->code, b->code ? b->code + b->length + 256 : a->code);
  if (B.cancel_after_first) *B.cancel_after_first = 1;
  // The failing record is already noted in given by now, but it queues no jobs.
  if (r->vs_hash == B.fails) return false;
  B.queued += 3;
  return true;
}
// Jobs finish one per look.
int renderer_prepare_pending(void) { return B.queued > 0 ? B.queued-- : 0; }
void renderer_prepare_end(void) { B.ends++; }

namespace {

using namespace prep_fixture;

// ---- game files ----

void write_file(const fs::path &p, const std::vector<uint8_t> &bytes, size_t at = 0) {
  fs::create_directories(p.parent_path());
  // The filler moves the container to byte `at` of the file, which is how the cases place one at
  // offset 16 or 4.
  std::vector<uint8_t> out(at, 0xEE);
  out.insert(out.end(), bytes.begin(), bytes.end());
  spit(p.string(), std::string(out.begin(), out.end()));
}

// An executable with read-only data (LZ4) and data (stored) segments.
std::vector<uint8_t> nso(const std::vector<uint8_t> &rodata, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> packed(LZ4_compressBound(int(rodata.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char *>(rodata.data()), reinterpret_cast<char *>(packed.data()),
                                     int(rodata.size()), int(packed.size()));
  // The buffer was sized for the worst case. It is cut to what LZ4 wrote because this size goes
  // into the header and places the next segment.
  packed.resize(size_t(n));
  // The header starts as zeros, so segment 0 is left with no size and the cases need no program
  // code in the executable.
  std::vector<uint8_t> f(0x100);
  memcpy(f.data(), "NSO0", 4);
  put32(f, 12, 1u << 1);  // segment 1 compressed
  const uint32_t ro_at = 0x100, data_at = ro_at + uint32_t(packed.size());
  // Each segment has a 16-byte header entry from byte 16 on, with the file offset first and the
  // unpacked size 8 bytes later. For segment 1 that gives bytes 32 and 40. The sizes in the file
  // are a separate row of 4-byte words from byte 96, so segment 1 has byte 100.
  put32(f, 16 + 16, ro_at);
  put32(f, 24 + 16, uint32_t(rodata.size()));
  put32(f, 96 + 4, uint32_t(packed.size()));
  put32(f, 16 + 32, data_at);
  put32(f, 24 + 32, uint32_t(data.size()));
  // Segment 2 is stored as it is, so its size in the file equals its unpacked size.
  put32(f, 96 + 8, uint32_t(data.size()));
  f.insert(f.end(), packed.begin(), packed.end());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// A global because the progress callback is a plain function with no context argument. SetUp
// empties it for each case.
std::vector<std::pair<int, int>> g_progress;
void note_progress(int done, int total) { g_progress.push_back({done, total}); }

// Gives each case a game folder in a temporary directory and makes that directory the current one,
// since the seen file is named by the relative path cache/shader_seen.txt. The index, the
// environment, B and g_progress belong to the whole process, so SetUp resets them before each
// case.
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
    // setenv lasts for the whole process, so a list set by an earlier case would still be found
    // here.
    unsetenv("CORVHOST_SHADER_LIST");
    // This also drops cancel_after_first, which the cancelling case points at a local variable
    // that is gone once that case returns.
    B = build_double{};
    g_progress.clear();
  }
  // Runs before dir_ is destroyed, so the process has left the temporary directory by then.
  void TearDown() override { ASSERT_EQ(chdir(cwd_.c_str()), 0); }
  test_tmp_dir dir_{"prep-"};
  std::string cwd_, game_, romfs_;
};

TEST_F(Prep, TheIndexTakesStagesFromContainersInTheRomfsAndTheMainExecutable) {
  const stage_def deep7 = stage(1), deep8 = stage(2), aligned = stage(3), unaligned = stage(4), shared = stage(5),
                  other = stage(6), hidden = stage(7), wrong_name = stage(8), ro = stage(9), rw = stage(10);
  // Two stages whose constants cannot be used: one has offset 0, the other an offset 4 bytes
  // beyond the end of its code. Both must be passed over without costing the good stage in the
  // same container its entry.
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
  // Filler puts the containers at byte 64 of the read-only segment and byte 8 of the data segment,
  // so the search has to look inside a segment and not just at its start.
  std::vector<uint8_t> rodata(64, 0x55), data(8, 0);
  const std::vector<uint8_t> c1 = container({{ro}}), c2 = container({{rw}});
  rodata.insert(rodata.end(), c1.begin(), c1.end());
  data.insert(data.end(), c2.begin(), c2.end());
  // The index call below is given only the RomFS folder, so it has to find the executable in exefs
  // beside it.
  write_file(game_ + "/exefs/main", nso(rodata, data));

  // The six are deep7, aligned, shared, other, ro and rw. shared lies in the files three times and
  // counts once.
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
      // An entry's length runs to the end of the constants, not just to the end of the
      // instructions.
      EXPECT_EQ(e->length, r.s.const_offset + r.s.const_size) << r.what;
      EXPECT_EQ(e->const_offset, r.s.const_offset) << r.what;
    }
  }
  // The fingerprint does not depend on the order of indexing.
  const uint64_t f = shader_prep_fingerprint();
  shader_prep_index_clear();
  // The same six stages, now in one container and in another order. Both temporary containers live
  // until the call returns, so the pointer stays valid, and the size comes from a second container
  // built from the same stages.
  shader_prep_index_bytes(container({{rw}, {ro}, {other, shared}, {aligned, deep7}}).data(),
                          container({{rw}, {ro}, {other, shared}, {aligned, deep7}}).size(), 0);
  EXPECT_EQ(shader_prep_fingerprint(), f);
}

// The same code hashes alike wherever it lies; one changed instruction
// word makes another hash.
TEST_F(Prep, CodeHashesAlikeInMemoryAndInAContainer) {
  const stage_def s = stage(20, 512, 64);
  // The second copy starts 4096 bytes into its buffer, so the same code is hashed at two different
  // addresses.
  std::vector<uint8_t> at_one = s.code, at_two(s.code.size() + 4096);
  memcpy(at_two.data() + 4096, s.code.data(), s.code.size());
  const std::vector<uint8_t> c = container({{s}});
  shader_prep_index_bytes(c.data(), c.size(), 0);
  EXPECT_EQ(shader_code_hash(at_one.data(), 512), shader_code_hash(at_two.data() + 4096, 512));
  ASSERT_NE(shader_prep_lookup(shader_code_hash(at_one.data(), 512)), nullptr);
  // One flipped bit inside the 512 bytes of code is enough for the lookup to miss.
  at_one[200] ^= 0x01;
  EXPECT_EQ(shader_prep_lookup(shader_code_hash(at_one.data(), 512)), nullptr);
}


TEST_F(Prep, NothingToPrepareWithoutAListOrASeenFile) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(shader_prep_run(romfs_.c_str(), nullptr, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[shader] preparation: no variant list\n");
  EXPECT_EQ(shader_prep_index_size(), 0u) << "nothing indexed";
  // The game holds no such code, but a list that exists is enough to get past the first refusal
  // and reach the device check.
  spit(dir_.path + "/list.txt", "G vs=1 fs=2\n");
  setenv("CORVHOST_SHADER_LIST", (dir_.path + "/list.txt").c_str(), 1);
  B.device = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(shader_prep_run(romfs_.c_str(), nullptr, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[shader] preparation: no GPU device yet\n");
  B.device = true;
}

// One run over every outcome. The list gives good and compute as prepared, missing_fs as not found
// and bad as failed, and the seen file gives good again: 2 + 1, not found 1, 1 failed. The line
// that is no record enters none of these counts.
TEST_F(Prep, ARunCountsPreparedSeenNotFoundAndFailedAndNoneStopsIt) {
  const stage_def vs = stage(30), fs = stage(31), bad = stage(32), cs = stage(33);
  write_file(romfs_ + "/shaders/all.bfsha", container({{vs, fs}, {bad}, {cs}}));
  const shader_rec good = rec_graphics(hash_of(vs), hash_of(fs)), missing_fs = rec_graphics(hash_of(vs), 0x1234),
                   fails = rec_graphics(hash_of(bad), hash_of(fs));
  shader_rec compute;
  // Parsing a valid line fills in the whole record; the hash is then replaced by that of the
  // test's own stage. A compute record keeps its hash in vs_hash.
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
  // missing_fs never reaches the build side, while good arrives twice: a record in both the list
  // and the seen file is handed over once for each.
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
  // The total matches the four records handed over, the failed one included. List and seen file
  // hold five after pruning, and the fifth is missing_fs.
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
  // The flag goes up during the first hand-over, so that record still counts as prepared and the
  // second one is not handed out.
  B.cancel_after_first = &cancel;
  testing::internal::CaptureStderr();
  // A cancelled run still returns true; the word "skipped" in its log line is what tells it apart.
  EXPECT_TRUE(shader_prep_run(romfs_.c_str(), note_progress, &cancel));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[shader] prepared 1 + 0 seen before, not found 0, skipped (0 failed"), std::string::npos) << log;
  EXPECT_EQ(B.given.size(), 1u);
  // The three jobs of the first record are still queued here: a cancelled run neither waits for
  // them nor closes the batch.
  EXPECT_EQ(B.ends, 0);
  // Progress ends at the full total although just one of the two records was handed over.
  EXPECT_EQ(g_progress.back(), std::make_pair(2, 2));
}

// A NUL byte in a line of the variant list refuses that line only: the
// records after it are prepared.
TEST_F(Prep, ANulByteInTheListCostsOnlyItsLine) {
  const stage_def vs = stage(60), fs = stage(61), cs = stage(62);
  write_file(romfs_ + "/s.bfsha", container({{vs, fs}, {cs}}));
  const std::string good = rec_line(rec_graphics(hash_of(vs), hash_of(fs)));
  shader_rec compute;
  ASSERT_TRUE(shader_rec_parse("C cs=1 l=8,8,1", &compute));
  compute.vs_hash = hash_of(cs);
  std::string damaged = good;
  // Byte 10 is the sixth digit of the vs hash, since "G vs=" takes the first five bytes. Code that
  // treated the file as one C string would stop here and lose both later records.
  damaged[10] = '\0';
  spit(dir_.path + "/list.txt", damaged + "\n" + rec_line(compute) + "\n" + good);
  setenv("CORVHOST_SHADER_LIST", (dir_.path + "/list.txt").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(shader_prep_run(romfs_.c_str(), nullptr, nullptr));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(B.given.size(), 2u) << "the compute record and the good line without a line feed";
  EXPECT_EQ(B.given[0].kind, 'C');
  EXPECT_EQ(B.given[1].vs_hash, hash_of(vs));
}

// A seen file from other game files keeps only the records whose code is
// still there, under the new fingerprint; a second run leaves it alone.
TEST_F(Prep, ASeenFileOfOtherGameFilesIsPrunedOnce) {
  const stage_def vs = stage(50), fs = stage(51);
  write_file(romfs_ + "/s.bfsha", container({{vs, fs}}));
  const std::string kept = rec_line(rec_graphics(hash_of(vs), hash_of(fs))), gone = rec_line(rec_graphics(0x71, 0x72));
  fs::create_directories("cache");
  // The header's fingerprint is not this game's, which sets off the pruning. The kept line has a
  // CR that must be gone afterwards.
  spit("cache/shader_seen.txt", "# shader_seen game 0000000000000001\n" + kept + "\r\n" + gone + "\ngarbage\n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(shader_prep_run(romfs_.c_str(), nullptr, nullptr));
  const std::string log = testing::internal::GetCapturedStderr();
  // Not found is 0 because the record of missing code is dropped before the counting.
  EXPECT_NE(log.find("[shader] prepared 0 + 1 seen before, not found 0 "), std::string::npos) << log;
  char head[64];
  snprintf(head, sizeof head, "# shader_seen game %016llx\n", (unsigned long long)shader_prep_fingerprint());
  const std::string pruned = std::string(head) + kept + "\n";
  EXPECT_EQ(slurp("cache/shader_seen.txt"), pruned);
  // A rewrite with the same text would leave the contents equal, so the write time is compared as
  // well.
  const auto when = fs::last_write_time("cache/shader_seen.txt");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(shader_prep_run(romfs_.c_str(), nullptr, nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp("cache/shader_seen.txt"), pruned);
  EXPECT_EQ(fs::last_write_time("cache/shader_seen.txt"), when) << "not written again";
  // One record from each of the two runs: the second run leaves the file alone but still prepares
  // what it lists.
  EXPECT_EQ(B.given.size(), 2u);
}

}  // namespace
