// The switches of GLSL to SPIR-V are read once per process, so each case runs
// this program again as a child with its own environment: the child compiles
// the fixture programs in a scratch data root, and the parent reads what it
// left there (cache file names carry the optimisation choice) and what it
// logged.
#include <gtest/gtest.h>
#include <limits.h>

#include <cstring>

#include "nvn/vulkan/device/vk_context.h"
#include "spirv_test_util.h"

using namespace spirv_t;

namespace {

const char *const k_compiled[] = {"vs_transform.vert", "fs_material.frag", "gs_expand.geom"};

std::string self_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

testsupport::child_result run(const data_root &root, const std::vector<std::string> &args,
                              const std::vector<std::string> &env) {
  std::string scratch = temp_folder("child");
  auto r = testsupport::run_child(self_path(), args, env, root.dir, scratch);
  fs::remove_all(scratch);
  return r;
}

// Child: compile each fixture and keep the words it got as out-<name>.spv.
int child_compile(const char *vendor) {
  g_vk.props.vendorID = uint32_t(strtoul(vendor, nullptr, 0));
  for (const char *name : k_compiled) {
    auto words = compile(program(name), stage_of(name), name);
    if (words.empty()) return 2;
    testsupport::spit(std::string("out-") + name + ".spv", bytes_of(words));
  }
  return 0;
}

// Child: starts the compiler warm-up, says on standard output whether it
// runs, and compiles the fixtures at once, while the warm-up may still be
// building the compiler's tables.
int child_warm() {
  printf("warm-up %s\n", vk_spirv_warm_start() ? "on" : "off");
  fflush(stdout);
  return child_compile("0");
}

// Child: n texts that do not compile.
int child_fail(int n) {
  for (int i = 0; i < n; i++) {
    std::string text = "#version 450\nvoid main() { broken_" + std::to_string(i) + " = 1; }\n";
    size_t count = 1;
    if (vk_glsl_to_spirv(text.c_str(), VK_SPIRV_FRAGMENT, "bad.frag", &count) || count != 0) return 2;
  }
  return 0;
}

struct switch_case {
  const char *what;
  std::vector<std::string> env;
  const char *vendor;
  bool vertex_optimised, others_optimised;
  const char *log;  // the optimisation line, or null for none
};

TEST(SpirvSwitches, OptimisationChoice) {
  const char *line = "[vk] fragment / compute shaders optimised (spirv-opt)";
  const std::string mali = std::string(line) + ": Mali\n", by_env = std::string(line) + " (CORVHOST_VK_OPT_FS)\n";
  const switch_case cases[] = {
      {"no switch, other vendor", {}, "0x10DE", false, false, nullptr},
      {"no switch, vendor default", {}, "0x13B5", false, true, mali.c_str()},
      {"CORVHOST_VK_OPT_FS=1", {"CORVHOST_VK_OPT_FS=1"}, "0x10DE", false, true, by_env.c_str()},
      {"CORVHOST_VK_OPT_FS=0 over the vendor default", {"CORVHOST_VK_OPT_FS=0"}, "0x13B5", false, false, nullptr},
      {"CORVHOST_VK_OPT set empty: every stage", {"CORVHOST_VK_OPT="}, "0x10DE", true, true, nullptr},
      {"CORVHOST_VK_OPT with the vendor default", {"CORVHOST_VK_OPT=1"}, "0x13B5", true, true, mali.c_str()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    data_root root;
    auto r = run(root, {"--child", "compile", c.vendor}, c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(testsupport::count(r.err, line), c.log ? 1 : 0) << r.err;
    if (c.log) EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    std::vector<std::string> expected;
    for (const char *name : k_compiled) {
      int stage = stage_of(name);
      bool opt = stage == VK_SPIRV_VERTEX ? c.vertex_optimised : c.others_optimised;
      std::string text = program(name);
      expected.push_back(key_file(vk_spirv_key(text.c_str(), stage, opt)));
      auto words = words_of(testsupport::slurp(root.dir + "/out-" + name + ".spv"));
      EXPECT_EQ(validate(words).code, 0) << name;
      if (stage == VK_SPIRV_GEOMETRY) {
        // Optimised or not, every arithmetic result of a geometry program is
        // marked.
        auto rep = contraction(disassemble(words));
        EXPECT_FALSE(rep.arithmetic.empty());
        for (uint32_t id : rep.arithmetic) EXPECT_EQ(rep.decorated[id], 1) << name << " %" << id;
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(root.cache_files(), expected);
  }
}

TEST(SpirvSwitches, NoCacheNeitherReadsNorWrites) {
  data_root root;
  // A valid module of another text planted where the fragment program's
  // file belongs: with the cache on it would be returned.
  auto planted = compile("#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n",
                         VK_SPIRV_FRAGMENT);
  ASSERT_FALSE(planted.empty());
  fs::remove_all(root.dir + "/cache");
  const std::string fs_text = program("fs_material.frag");
  const std::string name = key_file(vk_spirv_key(fs_text.c_str(), VK_SPIRV_FRAGMENT, false));
  fs::create_directories(root.cache());
  testsupport::spit(root.cache() + "/" + name, bytes_of(planted));

  auto r = run(root, {"--child", "compile", "0"}, {"CORVHOST_VK_NO_SPIRV_CACHE=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(root.cache_files(), std::vector<std::string>{name});
  EXPECT_EQ(testsupport::slurp(root.cache() + "/" + name), bytes_of(planted));
  auto got = words_of(testsupport::slurp(root.dir + "/out-fs_material.frag.spv"));
  EXPECT_NE(got, planted);
  EXPECT_EQ(our_bindings(got), reference_bindings(got));
  EXPECT_FALSE(our_bindings(got).empty()) << "the fixture's own module, with its bindings";

  // The same child with the cache on reads the planted file.
  r = run(root, {"--child", "compile", "0"}, {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(words_of(testsupport::slurp(root.dir + "/out-fs_material.frag.spv")), planted);
}

// The warm-up runs only where the first programs will be compiled, and
// compiles beside it give the modules a start without it gives.
TEST(SpirvWarmUp, RunsOnlyWithoutCachedModulesAndChangesNoResult) {
  data_root plain;
  auto r = run(plain, {"--child", "compile", "0"}, {});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> files = plain.cache_files();
  ASSERT_EQ(files.size(), std::size(k_compiled));

  struct warm_case {
    const char *what;
    bool cached;  // one module of another text in the cache before the start
    std::vector<std::string> env;
    bool on;
  } cases[] = {
      {"no cache folder", false, {}, true},
      {"a cached module", true, {}, false},
      {"a cached module, cache switched off", true, {"CORVHOST_VK_NO_SPIRV_CACHE=1"}, true},
  };
  const std::string other = "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n";
  const std::string other_file = key_file(vk_spirv_key(other.c_str(), VK_SPIRV_FRAGMENT, false));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    data_root root;
    if (c.cached) ASSERT_FALSE(compile(other, VK_SPIRV_FRAGMENT).empty());
    r = run(root, {"--child", "warm"}, c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("warm-up ") + (c.on ? "on" : "off") + "\n");
    for (const char *name : k_compiled)
      EXPECT_EQ(testsupport::slurp(root.dir + "/out-" + name + ".spv"),
                testsupport::slurp(plain.dir + "/out-" + name + ".spv"))
          << name;
    // The warm-up's own texts leave no module in the cache.
    std::vector<std::string> expected = c.env.empty() ? files : std::vector<std::string>{};
    if (c.cached) expected.push_back(other_file);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(root.cache_files(), expected);
  }
}

TEST(SpirvSwitches, OnlyTheFirstTwentyFailuresAreLogged) {
  data_root root;
  auto r = run(root, {"--child", "fail", "25"}, {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testsupport::count(r.err, "[shader] bad.frag: GLSL compile failed:\n"), 20) << r.err;
  EXPECT_NE(r.err.find("broken_19 = 1;"), std::string::npos);
  EXPECT_EQ(r.err.find("broken_20 = 1;"), std::string::npos);
  EXPECT_TRUE(root.cache_files().empty());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "--child") == 0) {
    if (strcmp(argv[2], "compile") == 0) return child_compile(argv[3]);
    if (strcmp(argv[2], "fail") == 0) return child_fail(atoi(argv[3]));
    return 2;
  }
  if (argc == 3 && strcmp(argv[1], "--child") == 0 && strcmp(argv[2], "warm") == 0) return child_warm();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
