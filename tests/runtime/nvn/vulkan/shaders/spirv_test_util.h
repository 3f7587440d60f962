// Shared pieces of the SPIR-V tests: a scratch data root that the test works
// in (the cache lives in the working folder), the fixture programs, and the
// reference tools (spirv-dis, spirv-val, spirv-cross, glslangValidator) run as
// real child processes on words written to files.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "nvn/vulkan/shaders/vk_spirv.h"
#include "support/child_run.h"

namespace spirv_t {

namespace fs = std::filesystem;

inline std::string temp_folder(const char *what) {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vell-" + what + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
  return tmpl;
}

// A fresh data root made the working folder for the test's lifetime, and
// removed afterwards together with the cache written into it.
struct data_root {
  std::string dir;
  std::string old_cwd;
  explicit data_root(const char *what = "spirv") : dir(temp_folder(what)) {
    old_cwd = fs::current_path().string();
    fs::current_path(dir);
  }
  ~data_root() {
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string cache() const { return dir + "/cache/spirv"; }
  // The names of the files in the cache folder.
  std::vector<std::string> cache_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(cache(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline std::string key_file(uint64_t key) {
  char buf[32];
  snprintf(buf, sizeof buf, "%016llx.spv", (unsigned long long)key);
  return buf;
}

inline std::string program(const std::string &name) {
  return testsupport::slurp(std::string(VELL_SPIRV_PROGRAMS) + "/" + name);
}

inline int stage_of(const std::string &name) {
  if (name.ends_with(".vert")) return VK_SPIRV_VERTEX;
  if (name.ends_with(".frag")) return VK_SPIRV_FRAGMENT;
  if (name.ends_with(".geom")) return VK_SPIRV_GEOMETRY;
  return VK_SPIRV_COMPUTE;
}

inline std::vector<uint32_t> compile(const std::string &text, int stage, const char *name = "test") {
  size_t n = 0;
  uint32_t *w = vk_glsl_to_spirv(text.c_str(), stage, name, &n);
  std::vector<uint32_t> out;
  if (w) out.assign(w, w + n);
  free(w);
  return out;
}

inline std::string bytes_of(const std::vector<uint32_t> &w) {
  return std::string(reinterpret_cast<const char *>(w.data()), w.size() * 4);
}

inline std::vector<uint32_t> words_of(const std::string &bytes) {
  std::vector<uint32_t> w(bytes.size() / 4);
  memcpy(w.data(), bytes.data(), w.size() * 4);
  return w;
}

// Runs a tool from /usr/bin with the words in a file of a scratch folder.
struct tool_run {
  int code = -1;
  std::string out, err;
};
inline tool_run run_tool(const std::string &tool, const std::vector<uint32_t> &words,
                         std::vector<std::string> args_before = {}, std::vector<std::string> args_after = {}) {
  std::string scratch = temp_folder("tool");
  std::string file = scratch + "/module.spv";
  testsupport::spit(file, bytes_of(words));
  args_before.push_back(file);
  args_before.insert(args_before.end(), args_after.begin(), args_after.end());
  auto r = testsupport::run_child("/usr/bin/" + tool, args_before, {}, scratch, scratch);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return {r.code, r.out, r.err};
}

inline tool_run validate(const std::vector<uint32_t> &words) {
  return run_tool("spirv-val", words, {"--target-env", "vulkan1.3"});
}

inline std::string disassemble(const std::vector<uint32_t> &words) {
  auto r = run_tool("spirv-dis", words, {"--raw-id", "--no-color"});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

// Result ids of the floating-point arithmetic that must not be contracted,
// and how often each id is decorated NoContraction, read from spirv-dis text.
struct contraction_report {
  std::set<std::string> opcodes;  // which of the listed instructions occur
  std::set<uint32_t> arithmetic;
  std::map<uint32_t, int> decorated;
};
inline contraction_report contraction(const std::string &dis) {
  static const std::regex result(
      R"(^\s*%(\d+) = (OpFNegate|OpFAdd|OpFSub|OpFMul|OpFDiv|OpVectorTimesScalar|OpMatrixTimesScalar|)"
      R"(OpVectorTimesMatrix|OpMatrixTimesVector|OpMatrixTimesMatrix|OpDot)\s)");
  static const std::regex fma(R"(^\s*%(\d+) = OpExtInst %\d+ %\d+ (Fma)\s)");
  static const std::regex dec(R"(^\s*OpDecorate %(\d+) NoContraction\s*$)");
  contraction_report r;
  std::istringstream in(dis);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, result) || std::regex_search(line, m, fma)) {
      r.arithmetic.insert(uint32_t(std::stoul(m[1])));
      r.opcodes.insert(m[2]);
    }
    else if (std::regex_search(line, m, dec))
      r.decorated[uint32_t(std::stoul(m[1]))]++;
  }
  return r;
}

// spirv-cross's reflection of a module as (set, binding, descriptor type).
inline std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> reference_bindings(const std::vector<uint32_t> &words) {
  auto r = run_tool("spirv-cross", words, {}, {"--reflect"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "spirv-cross printed no JSON: " << r.out;
    return out;
  }
  static const std::pair<const char *, uint32_t> kinds[] = {
      {"separate_samplers", 0}, {"textures", 1}, {"separate_images", 2}, {"images", 3}, {"ubos", 6}, {"ssbos", 7},
  };
  for (auto &[key, type] : kinds) {
    if (!j.contains(key)) continue;
    for (auto &res : j[key]) out.emplace_back(res.value("set", 0u), res.value("binding", 0u), type);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> our_bindings(const std::vector<uint32_t> &words) {
  refl_binding b[96];
  size_t n = vk_reflect(words.data(), words.size(), b, 96);
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
  for (size_t i = 0; i < n; i++) out.emplace_back(b[i].set, b[i].binding, b[i].type);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace spirv_t
