// The SPIR-V file cache as a run finds it: any bytes in the cache file of
// one vertex program, then the compile that would read it.
//
// Input: the first byte picks how the rest makes the file: even, the rest
// is the file; odd, the rest is a list of byte edits (2-byte offset, then
// the new byte) over the module the compiler makes of the program, cut to
// a whole number of words given by the edit list's first byte when that is
// non-zero. What is checked: the compile hands back the file's words only
// when they form a whole module, and otherwise the module the compiler
// makes, which then replaces the file; so a damaged cache file never
// reaches the driver and never stays.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nvn/vulkan/shaders/vk_spirv.h"
#include "support/test_tmp.h"

namespace {

test_tmp_dir g_tmp("vell-spirv-cache-fuzz-");
const char kText[] =
    "#version 460\n"
    "layout(location = 0) in vec4 pos;\n"
    "layout(location = 0) out vec4 colour;\n"
    "void main() { gl_Position = pos * 2.0 + vec4(1.0); colour = pos.yxzw; }\n";
std::string g_path;
std::vector<uint32_t> g_compiled;

std::vector<uint32_t> compile_now() {
  size_t n = 0;
  uint32_t *w = vk_glsl_to_spirv(kText, VK_SPIRV_VERTEX, "fuzz", &n);
  if (!w) abort();
  std::vector<uint32_t> out(w, w + n);
  free(w);
  return out;
}

std::vector<uint8_t> read_file() {
  std::vector<uint8_t> out;
  if (FILE *f = fopen(g_path.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
  }
  return out;
}

bool ready() {
  static const bool ok = [] {
    if (g_tmp.path.empty() || chdir(g_tmp.path.c_str()) != 0) return false;
    unsetenv("CORVHOST_VK_OPT");
    unsetenv("CORVHOST_VK_NO_SPIRV_CACHE");
    char name[64];
    snprintf(name, sizeof name, "cache/spirv/%016llx.spv",
             (unsigned long long)vk_spirv_key(kText, VK_SPIRV_VERTEX, vk_spirv_optimised(VK_SPIRV_VERTEX)));
    g_path = name;
    // The first compile finds no file, compiles and writes it.
    g_compiled = compile_now();
    const std::vector<uint8_t> file = read_file();
    return file.size() == g_compiled.size() * 4 && memcmp(file.data(), g_compiled.data(), file.size()) == 0;
  }();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!ready()) abort();
  if (size == 0) return 0;
  std::vector<uint8_t> file;
  if (data[0] & 1) {
    file.assign(reinterpret_cast<const uint8_t *>(g_compiled.data()),
                reinterpret_cast<const uint8_t *>(g_compiled.data()) + g_compiled.size() * 4);
    if (size > 1 && data[1] != 0 && size_t(data[1]) * 4 < file.size()) file.resize(size_t(data[1]) * 4);
    for (size_t i = 2; i + 3 <= size; i += 3) {
      const size_t at = size_t(data[i] | (data[i + 1] << 8));
      if (at < file.size()) file[at] = data[i + 2];
    }
  } else {
    file.assign(data + 1, data + size);
  }
  FILE *f = fopen(g_path.c_str(), "wb");
  if (!f) abort();
  if (!file.empty() && fwrite(file.data(), 1, file.size(), f) != file.size()) abort();
  fclose(f);

  const std::vector<uint32_t> got = compile_now();
  std::vector<uint32_t> words(file.size() / 4);
  if (!words.empty()) memcpy(words.data(), file.data(), words.size() * 4);
  const bool whole = file.size() % 4 == 0 && file.size() > 20 && vk_spirv_cache_ok(words.data(), words.size());
  if (whole) {
    if (got != words) abort();
  } else {
    if (got != g_compiled) abort();
    const std::vector<uint8_t> now = read_file();
    if (now.size() != g_compiled.size() * 4 || memcmp(now.data(), g_compiled.data(), now.size()) != 0) abort();
  }
  return 0;
}
