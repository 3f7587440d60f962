// Variant records: their text line written and read back, the cases a
// damaged or foreign line must not get through, the first-visit log, and
// the record-keys file that keeps every distinct line once across runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/shader/shader_hash.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/shader/shader_rec_keys.h"
#include "shader_rec_fixture.h"
#include "support/child_run.h"
#include "support/test_tmp.h"
#include "support/own_process.h"

namespace {

using testsupport::count;
using testsupport::slurp;

TEST(ShaderRec, TheLineOfASimpleDrawAndOfACompute) {
  shader_rec g = rec_graphics(0x0123456789abcdefull, 0xfedcba9876543210ull);
  g.flags = 1;
  g.attr_count = 1;
  g.attrs[0] = 0x2c;
  g.stream_count = 1;
  g.streams[0] = {0x14, 0};
  g.colour_count = 1;
  g.colour_format[0] = 0x25;
  g.write_mask = 0xf;
  EXPECT_EQ(rec_line(g), "G vs=0123456789abcdef fs=fedcba9876543210 f=1 a=2c s=14/0 c=25 d=0 n=1 m=f b=0 B= k=0 t=2 p=1");
  shader_rec c;
  memset(&c, 0, sizeof c);
  c.kind = 'C';
  c.vs_hash = 0xabc;
  c.local_size[0] = 64, c.local_size[1] = 1, c.local_size[2] = 12;
  EXPECT_EQ(rec_line(c), "C cs=0000000000000abc l=64,1,12");
  // A buffer that is too small holds the start of the line, terminated.
  char small[12];
  shader_rec_format(&g, small, sizeof small);
  EXPECT_STREQ(small, "G vs=012345");
}

// Everything a draw can carry survives the trip through the text.
TEST(ShaderRec, AFullRecordReadsBackFieldForField) {
  shader_rec r = rec_graphics(0x1111, 0x2222);
  r.flags = 7;
  r.attr_count = 16;
  for (int i = 0; i < 16; i++) r.attrs[i] = 0x100u * i + 0x16 + (i << 13);
  r.stream_count = 3;
  r.streams[0] = {16, 0}, r.streams[1] = {8, 1}, r.streams[2] = {0, 4};
  r.colour_count = 3;
  r.colour_format[0] = 0x25, r.colour_format[2] = 0x29;
  r.view_format[0] = 0x26;
  r.depth_format = 0x35;
  r.samples = 16;
  r.write_mask = 0xf0f;
  r.blend_mask = 5;
  for (int b = 0; b < 8; b++) r.blend[0][b] = uint8_t(b + 1), r.blend[2][b] = uint8_t(0xa0 + b);
  r.alpha_to_coverage = 1;
  r.topology = 1;
  r.polygon_fill = 0;
  const std::string text = rec_line(r);
  EXPECT_NE(text.find(" n=16 "), std::string::npos) << text;
  EXPECT_NE(text.find(" B=0102030405060708,a0a1a2a3a4a5a6a7 "), std::string::npos) << "targets 0 and 2: " << text;
  EXPECT_NE(text.find(" c=25:26,0,29 "), std::string::npos) << text;
  shader_rec back;
  ASSERT_TRUE(shader_rec_parse(text.c_str(), &back)) << text;
  EXPECT_EQ(memcmp(&back, &r, sizeof r), 0) << text << "\n" << rec_line(back);
  // The same with Windows line ends and leading blanks.
  ASSERT_TRUE(shader_rec_parse((" \t" + text + "\r\n").c_str(), &back));
  EXPECT_EQ(memcmp(&back, &r, sizeof r), 0) << rec_line(back);

  shader_rec c;
  memset(&c, 0, sizeof c);
  c.kind = 'C';
  c.vs_hash = 0x77;
  c.local_size[0] = 8, c.local_size[1] = 8, c.local_size[2] = 1;
  ASSERT_TRUE(shader_rec_parse(rec_line(c).c_str(), &back));
  EXPECT_EQ(memcmp(&back, &c, sizeof c), 0);
}

TEST(ShaderRec, LinesAreReadAsTheyStandOrRefused) {
  struct row {
    const char *line;
    bool usable;
    const char *what;
  } rows[] = {
      {"G vs=1 fs=2", true, "only the hashes"},
      {"G fs=2 p=0 vs=1", true, "keys in any order"},
      {"G vs=1 fs=0", false, "a graphics record without a fragment hash"},
      {"G vs=1", false, "fs missing"},
      {"C cs=0 l=1,1,1", false, "a compute record without a hash"},
      {"C cs=5 l=8,4", false, "two local sizes"},
      {"C cs=5 l=8,,4", false, "a local size without digits"},
      {"X vs=1 fs=2", false, "another kind letter"},
      {"# shader_seen game 0000000000000001", false, "the seen file's header"},
      {"", false, "an empty line"},
      {"G vs=1 fs=2 a=16,,2", false, "an attribute without digits"},
      {"G vs=1 fs=2 s=10,8/0", false, "a stream without its divisor"},
      {"G vs=1 fs=2 b=1 B=01020304", false, "a blend state cut short"},
      {"G vs=1 fs=2 b=1", false, "a blend mask without blend states"},
      {"G vs=1 fs=2 b=1 B=0102030405zz0708", false, "a blend byte that is no number"},
      {"Gvs=1 fs=2", false, "the kind glued to a key: vs is not found"},
  };
  for (const row &r : rows) {
    shader_rec rec;
    EXPECT_EQ(shader_rec_parse(r.line, &rec), r.usable) << r.what << ": " << r.line;
  }
  shader_rec d;
  ASSERT_TRUE(shader_rec_parse("G vs=1 fs=2", &d));
  EXPECT_EQ(d.flags, 0);
  EXPECT_EQ(d.attr_count + d.stream_count + d.colour_count, 0);
  EXPECT_EQ(d.samples, 1u);
  EXPECT_EQ(d.write_mask, 0u);
  EXPECT_EQ(d.blend_mask, 0);
  EXPECT_EQ(d.alpha_to_coverage, 0);
  EXPECT_EQ(d.topology, 2);
  EXPECT_EQ(d.polygon_fill, 1);
  // A key's letters inside another key's name or value are not the key.
  ASSERT_TRUE(shader_rec_parse("G vs=1 fs=2 xd=9 c=d=4 d=7", &d));
  EXPECT_EQ(d.depth_format, 7u);
  ASSERT_TRUE(shader_rec_parse("G vs=1 fs=2 n=0", &d));
  EXPECT_EQ(d.samples, 1u) << "n=0 reads as one sample";
  // Long lists keep what fits the record.
  std::string attrs = "G vs=1 fs=2 a=", colours = " c=";
  for (int i = 0; i < 20; i++) attrs += (i ? "," : "") + std::to_string(i + 1);
  for (int i = 0; i < 9; i++) colours += (i ? "," : "") + std::to_string(i + 1);
  ASSERT_TRUE(shader_rec_parse((attrs + colours).c_str(), &d));
  EXPECT_EQ(d.attr_count, 16);
  EXPECT_EQ(d.attrs[15], 0x16u);
  EXPECT_EQ(d.colour_count, 8);
  EXPECT_EQ(d.colour_format[7], 8u);
}

TEST(ShaderRec, TopologyClasses) {
  const uint8_t want[] = {0, 1, 2, 1, 2, 2, 2, 2, 2, 2, 2};
  for (uint32_t mode = 0; mode < sizeof want; mode++) EXPECT_EQ(shader_topo_class(mode), want[mode]) << mode;
}

// The visits are numbered and kept for the whole process: the case runs in a
// process of its own.
TEST(ShaderRec, EachKeyIsVisitedFirstOncePerKind) {
  testsupport::in_own_process([] {
    testing::internal::CaptureStderr();
    shader_first_visit("program", 0xa, 0xb, 42);
    shader_first_visit("pipeline", 0xa, 0xb, 42);
    shader_first_visit("program", 0xa, 0xb, 42);
    shader_first_visit("compute", 0xc, 0, 42);
    shader_first_visit("pipeline", 0xa, 0xb, 43);
    // Only an equal key of the same kind repeats.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[shader] first visit 1: program 000000000000000a 000000000000000b\n"
              "[shader] first visit 2: pipeline 000000000000000a 000000000000000b\n"
              "[shader] first visit 3: compute 000000000000000c\n"
              "[shader] first visit 4: pipeline 000000000000000a 000000000000000b\n");
  });
}

// The file of CORVHOST_RECORD_KEYS, read once per process: what an earlier
// run wrote is never written again, and a variant met twice goes in once.
// The case runs in a process of its own.
TEST(ShaderRecKeys, EveryDistinctLineIsWrittenOnceAcrossRuns) {
  testsupport::in_own_process([] {
    test_tmp_dir dir("rec-keys-");
    const std::string path = dir.path + "/keys.txt";
    shader_rec a = rec_graphics(0xa1, 0xa2), b = rec_graphics(0xb1, 0xb2);
    // An earlier run's file: a's line with a Windows line end, a foreign line.
    testsupport::spit(path, rec_line(a) + "\r\nnot a record\n");
    setenv("CORVHOST_RECORD_KEYS", path.c_str(), 1);
    setenv("CORVHOST_SHADER_SEEN", "0", 1);
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    EXPECT_TRUE(shader_rec_recording());
    shader_rec_note(&a);
    shader_rec_note(&b);
    shader_rec_note(&b);
    EXPECT_EQ(slurp(path), rec_line(a) + "\r\nnot a record\n" + rec_line(b) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/cache")) << "the seen list is off";
    ASSERT_EQ(chdir(cwd.c_str()), 0);
  });
}

// The lines of a record-keys file that shader_rec_note wrote are known
// once the file is read, whatever damage sits beside them.
TEST(ShaderRecKeys, ReadingAFileKnowsEveryLineTheWriterWrote) {
  test_tmp_dir dir("rec-keys-read-");
  const std::string path = dir.path + "/keys.txt";
  const std::string g = rec_line(rec_graphics(0xa1, 0xa2)), c = "C cs=1 l=8,8,1";
  const struct {
    const char *what;
    std::string file;
    std::vector<std::string> known;
  } cases[] = {
      {"line feeds", g + "\n" + c + "\n", {g, c}},
      {"CR line feeds", g + "\r\n" + c + "\r\n", {g, c}},
      {"no final line feed", c + "\n" + g, {c, g}},
      {"a NUL in a line does not hide the next", std::string("G x\0y\n", 6) + c + "\n", {c}},
      {"a line longer than a record line, then a record", "G " + std::string(3000, 'x') + "\n" + g + "\n", {g}},
  };
  for (const auto &k : cases) {
    testsupport::spit(path, k.file);
    shader_hash_set set;
    shader_rec_keys_read(path.c_str(), &set);
    for (const std::string &line : k.known)
      EXPECT_TRUE(shader_set_has(&set, shader_code_hash(line.data(), line.size()))) << k.what << ": " << line;
    free(set.slots);
  }
  shader_hash_set none;
  shader_rec_keys_read((dir.path + "/missing.txt").c_str(), &none);
  EXPECT_EQ(none.n, 0u);
}

}  // namespace
