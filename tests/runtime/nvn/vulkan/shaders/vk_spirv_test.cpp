// GLSL to SPIR-V: cache keys and files, the NoContraction pass checked with
// spirv-dis and spirv-val, and reflection checked against spirv-cross.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>

#include "spirv_test_util.h"

using namespace spirv_t;

namespace {

// Compiles GLSL through the helpers of spirv_test_util.h and follows the words along their path:
// the key made from text, stage and optimisation flag, the file that key names, the NoContraction
// pass, and the list of bindings. Expected values come from outside the code under test where
// possible: key arithmetic written out by hand, the spirv-dis listing, spirv-val's verdict,
// glslang's own output and spirv-cross. Each case that compiles declares a data_root first,
// because the cache cases compare the complete file list and a file from another case would break
// them.
const char *const k_programs[] = {"vs_transform.vert", "fs_material.frag", "gs_expand.geom", "cs_heap.comp"};

const char k_small_fs[] =
    "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(0.25, 0.5, 0.75, 1.0); }\n";

// ---- keys ----------------------------------------------------------------------

TEST(SpirvKey, SeedsStageAndOptimisation) {
  // Empty text: the seed alone, (stage sign-extended XOR basis) + 3.
  EXPECT_EQ(vk_spirv_key("", 0, false), 0xCBF29CE484222325ull + 3);
  // Sign extension turns -1 into 64 one bits, so the XOR inverts the whole basis. Widening the
  // stage as an unsigned 32-bit value would invert only the low half and fail here.
  EXPECT_EQ(vk_spirv_key("", -1, false), (~0ull ^ 0xCBF29CE484222325ull) + 3);
  // One byte: one FNV-1a step from that seed.
  EXPECT_EQ(vk_spirv_key("a", 1, false), ((((1ull ^ 0xCBF29CE484222325ull) + 3) ^ 'a') * 0x100000001B3ull));
  const char *text = k_small_fs;
  EXPECT_NE(vk_spirv_key(text, 0, false), vk_spirv_key(text, 1, false));
  // The flag must change the finished hash by a plain XOR: the two keys then differ by exactly
  // this constant. Mixed in before the text, it would be spread by the multiplications and the
  // difference would depend on the text.
  EXPECT_EQ(vk_spirv_key(text, 1, false) ^ vk_spirv_key(text, 1, true), 0x9E3779B97F4A7C15ull);
  // A trailing space leaves the shader's meaning alone but must still give another key, since the
  // key covers the bytes of the text.
  std::string changed = std::string(text) + " ";
  EXPECT_NE(vk_spirv_key(text, 1, false), vk_spirv_key(changed.c_str(), 1, false));
}

// ---- cache files ------------------------------------------------------------------

TEST(SpirvCache, CompileWritesOneFileNamedByTheKey) {
  data_root root;
  auto words = compile(k_small_fs, VK_SPIRV_FRAGMENT);
  ASSERT_FALSE(words.empty());
  const std::string name = key_file(vk_spirv_key(k_small_fs, VK_SPIRV_FRAGMENT, false));
  // Comparing the whole list, not just looking for the name, also catches a temporary file left
  // beside the result.
  EXPECT_EQ(root.cache_files(), std::vector<std::string>{name});
  EXPECT_EQ(testsupport::slurp(root.cache() + "/" + name), bytes_of(words));
  EXPECT_EQ(validate(words).code, 0);
}

TEST(SpirvCache, AValidFileIsUsedInsteadOfCompiling) {
  data_root root;
  const std::string other =
      "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0, 0.0, 0.0, 1.0); }\n";
  // The planted module is valid but writes another colour, so the result shows where it came from:
  // red means the file was read, the colour of k_small_fs means the text was compiled.
  auto planted = compile(other, VK_SPIRV_FRAGMENT);
  ASSERT_FALSE(planted.empty());
  const std::string path = root.cache() + "/" + key_file(vk_spirv_key(k_small_fs, VK_SPIRV_FRAGMENT, false));
  testsupport::spit(path, bytes_of(planted));
  EXPECT_EQ(compile(k_small_fs, VK_SPIRV_FRAGMENT), planted);
}

// Each damaged form of a good file is ignored, and the file is written again.
TEST(SpirvCache, DamagedFilesAreRebuilt) {
  data_root root;
  auto good = compile(k_small_fs, VK_SPIRV_FRAGMENT);
  ASSERT_GT(good.size(), 12u);
  const std::string path = root.cache() + "/" + key_file(vk_spirv_key(k_small_fs, VK_SPIRV_FRAGMENT, false));
  const std::string bytes = bytes_of(good);
  // Works on a copy, so that each case differs from the good module in one word only.
  auto with_word = [&](size_t i, uint32_t v) {
    auto w = good;
    w[i] = v;
    return bytes_of(w);
  };
  // The last instruction of the module starts where walking the counts from
  // word 5 ends one instruction early.
  size_t last = 5;
  // The high 16 bits of an instruction's first word are its length in words: 0x00020011 at word 5
  // has length 2 and moves i to 7.
  for (size_t i = 5; i < good.size(); i += good[i] >> 16) last = i;
  // A module ends with OpFunctionEnd, 0x00010038, of length 1. One word longer makes it run past
  // the end, one word shorter gives it length 0, on which a walk would never advance. Cutting the
  // file at last * 4 leaves lengths that still add up exactly, so that case needs a check beyond
  // walking them.
  struct damage {
    const char *what;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"20 bytes", bytes.substr(0, 20)},
      {"size not a multiple of 4", bytes.substr(0, bytes.size() - 2)},
      {"one byte more", bytes + std::string(1, '\0')},
      {"wrong magic", with_word(0, 0x03022307)},
      {"version 2.0", with_word(1, 0x00020000)},
      {"bound 0", with_word(3, 0)},
      {"schema 1", with_word(4, 1)},
      {"last instruction one word longer", with_word(last, good[last] + 0x10000)},
      {"last instruction one word shorter", with_word(last, good[last] - 0x10000)},
      {"an instruction of 0 words", with_word(5, good[5] & 0xFFFF)},
      {"cut after a whole instruction", bytes.substr(0, last * 4)},
      {"a zero word appended", bytes + std::string(4, '\0')},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::spit(path, c.file);
    EXPECT_EQ(compile(k_small_fs, VK_SPIRV_FRAGMENT), good);
    // The returned words alone would not show whether the damaged file is still on disk; this
    // does, and it gives the next case a clean start.
    EXPECT_EQ(testsupport::slurp(path), bytes);
    EXPECT_EQ(root.cache_files().size(), 1u);
  }
}

TEST(SpirvCache, CheckAcceptsWholeModulesOnly) {
  data_root root;
  for (const char *name : k_programs) {
    auto w = compile(program(name), stage_of(name), name);
    ASSERT_FALSE(w.empty()) << name;
    EXPECT_TRUE(vk_spirv_cache_ok(w.data(), w.size())) << name;
    // The size counts words, not bytes; one less hides the final instruction's last word.
    EXPECT_FALSE(vk_spirv_cache_ok(w.data(), w.size() - 1)) << name;
  }
  EXPECT_FALSE(vk_spirv_cache_ok(nullptr, 0));
}

TEST(SpirvCache, EightThreadsCompilingOneTextLeaveOneFile) {
  data_root root;
  const std::string text = program("vs_transform.vert");
  std::vector<std::vector<uint32_t>> got(8);
  std::barrier start(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      // All eight threads are released together, so that their cache lookups and writes are likely
      // to overlap. Each writes only its own element of got, which was sized beforehand, so no
      // lock is needed.
      start.arrive_and_wait();
      got[t] = compile(text, VK_SPIRV_VERTEX);
    });
  for (auto &t : threads) t.join();
  ASSERT_FALSE(got[0].empty());
  for (int t = 1; t < 8; t++) EXPECT_EQ(got[t], got[0]) << "thread " << t;
  const std::string name = key_file(vk_spirv_key(text.c_str(), VK_SPIRV_VERTEX, false));
  EXPECT_EQ(root.cache_files(), std::vector<std::string>{name});
  EXPECT_EQ(testsupport::slurp(root.cache() + "/" + name), bytes_of(got[0]));
}

// A cache that cannot be written costs nothing but the write: the result is
// returned and nothing is left behind.
TEST(SpirvCache, UnwritableCacheLeavesNoFile) {
  {
    data_root root;
    testsupport::spit(root.dir + "/cache", "a file where the folder belongs");
    EXPECT_FALSE(compile(k_small_fs, VK_SPIRV_FRAGMENT).empty());
    EXPECT_EQ(testsupport::slurp(root.dir + "/cache"), "a file where the folder belongs");
  }
  {
    data_root root;
    const std::string target = root.cache() + "/" + key_file(vk_spirv_key(k_small_fs, VK_SPIRV_FRAGMENT, false));
    fs::create_directories(target);  // a folder where the file belongs: the rename fails
    EXPECT_FALSE(compile(k_small_fs, VK_SPIRV_FRAGMENT).empty());
    // The list includes the folder itself under the key's name. Any second entry would be a
    // temporary file that stayed after the failed rename.
    EXPECT_EQ(root.cache_files(), std::vector<std::string>{key_file(vk_spirv_key(k_small_fs, 1, false))});
    EXPECT_TRUE(fs::is_directory(target));
  }
}

TEST(SpirvCompile, FailureReturnsNullLogsAndCachesNothing) {
  data_root root;
  const char bad[] = "#version 450\nvoid main() { undeclared_thing = 1; }\n";
  // Starts at a value other than 0, so that the check below proves the failure path wrote it.
  size_t n = 7;
  testing::internal::CaptureStderr();
  uint32_t *w = vk_glsl_to_spirv(bad, VK_SPIRV_FRAGMENT, "broken.frag", &n);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_NE(err.find("[shader] broken.frag: GLSL compile failed:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("undeclared_thing"), std::string::npos) << err;
  EXPECT_NE(err.find(std::string("\n") + bad + "\n"), std::string::npos) << "the whole text is logged: " << err;
  EXPECT_TRUE(root.cache_files().empty());
}

// ---- NoContraction ------------------------------------------------------------------

TEST(SpirvNoContraction, EveryArithmeticResultOfVertexAndGeometryStages) {
  data_root root;
  for (const char *name : {"vs_transform.vert", "gs_expand.geom"}) {
    SCOPED_TRACE(name);
    auto words = compile(program(name), stage_of(name), name);
    ASSERT_FALSE(words.empty());
    auto r = contraction(disassemble(words));
    // All twelve listed instructions occur in the fixture, so each is checked.
    EXPECT_EQ(r.opcodes.size(), 12u);
    // Indexing an id that has no decoration yields 0, so a missed instruction fails here just as a
    // doubled one does.
    for (uint32_t id : r.arithmetic) EXPECT_EQ(r.decorated[id], 1) << "%" << id;
    for (auto &[id, times] : r.decorated) EXPECT_EQ(times, 1) << "%" << id << " decorated twice";
    EXPECT_EQ(validate(words).code, 0) << validate(words).err;

    // glslang itself marks what contributes to a precise gl_Position; those
    // ids are not decorated again.
    std::string scratch = temp_folder("glslang");
    std::string src = scratch + "/" + name, out = scratch + "/ref.spv";
    testsupport::spit(src, program(name));
    auto g = testsupport::run_child("/usr/bin/glslangValidator", {"-V", "--target-env", "vulkan1.3", "-o", out, src},
                                    {}, scratch, scratch);
    ASSERT_EQ(g.code, 0) << g.out << g.err;
    auto ref = contraction(disassemble(words_of(testsupport::slurp(out))));
    fs::remove_all(scratch);
    // Both bounds keep the checks above meaningful: with no decorations from glslang there would
    // be nothing to decorate twice, and with all of them the pass would have nothing to add.
    size_t own = 0;
    for (auto &[id, times] : ref.decorated) own += times;
    EXPECT_GT(own, 0u) << "the fixture should already carry some decorations";
    EXPECT_LT(own, r.arithmetic.size());
  }
}

TEST(SpirvNoContraction, NoneAddedToFragmentAndComputeStages) {
  data_root root;
  for (const char *name : {"fs_material.frag", "cs_heap.comp"}) {
    SCOPED_TRACE(name);
    auto words = compile(program(name), stage_of(name), name);
    ASSERT_FALSE(words.empty());
    auto r = contraction(disassemble(words));
    // Without arithmetic in the fixture, the empty decoration list below would prove nothing.
    EXPECT_GE(r.opcodes.size(), 2u) << "the fixture has arithmetic that could be decorated";
    EXPECT_TRUE(r.decorated.empty());
    EXPECT_EQ(validate(words).code, 0);
  }
}

// The pass on words alone: decorations go before the first type, once per id,
// and a module without types (or without arithmetic) stays as it is.
TEST(SpirvNoContraction, PassOnWords) {
  data_root root;
  auto fs_words = compile(program("fs_material.frag"), VK_SPIRV_FRAGMENT, "fs");
  // The pass edits its vector in place, so the count of arithmetic results is taken from this
  // copy.
  auto before = fs_words;
  size_t added = vk_spirv_no_contraction(fs_words);
  EXPECT_EQ(added, contraction(disassemble(before)).arithmetic.size());
  // One OpDecorate with NoContraction takes three words: length and opcode, target id, decoration.
  // Ten results would add 30 words.
  EXPECT_EQ(fs_words.size(), before.size() + 3 * added);
  EXPECT_EQ(validate(fs_words).code, 0) << validate(fs_words).err;
  EXPECT_EQ(vk_spirv_no_contraction(fs_words), 0u) << "a second pass finds everything decorated";

  // Just the five header words, with no instruction after them and so no type to insert before.
  std::vector<uint32_t> header_only = {0x07230203, 0x00010600, 0, 10, 0};
  EXPECT_EQ(vk_spirv_no_contraction(header_only), 0u);
  EXPECT_EQ(header_only.size(), 5u);
}

// ---- reflection -------------------------------------------------------------------------

TEST(SpirvReflect, EqualsSpirvCrossOnTheFixtures) {
  data_root root;
  for (const char *name : k_programs) {
    SCOPED_TRACE(name);
    auto words = compile(program(name), stage_of(name), name);
    ASSERT_FALSE(words.empty());
    auto ref = reference_bindings(words);
    // Keeps two empty lists from passing as equal.
    EXPECT_GE(ref.size(), 3u);
    EXPECT_EQ(our_bindings(words), ref);
  }
}

TEST(SpirvReflect, CapacityAndNonModules) {
  data_root root;
  auto words = compile(program("fs_material.frag"), VK_SPIRV_FRAGMENT, "fs");
  refl_binding all[96], few[3];
  size_t n = vk_reflect(words.data(), words.size(), all, 96);
  // More than three bindings are needed, or the array of three below would never be too small.
  ASSERT_GT(n, 3u);
  // The return value is the number of entries written, not the number found, so a caller can loop
  // up to it without passing the end of its array.
  ASSERT_EQ(vk_reflect(words.data(), words.size(), few, 3), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(few[i].set, all[i].set);
    EXPECT_EQ(few[i].binding, all[i].binding);
  }
  EXPECT_EQ(vk_reflect(words.data(), words.size(), few, 0), 0u);
  // Four words are fewer than the five of a header.
  EXPECT_EQ(vk_reflect(words.data(), 4, all, 96), 0u);
  auto bad = words;
  // The magic number 0x07230203 with its bytes reversed, as a module of the other byte order would
  // begin.
  bad[0] = 0x03022307;
  EXPECT_EQ(vk_reflect(bad.data(), bad.size(), all, 96), 0u);
}

}  // namespace
