// The variant list that CORVHOST_SHADER_LIST names, any bytes (damaged
// lines, NUL bytes, CR line ends, no final line feed), read by a whole
// preparation run over game files that hold one graphics program and one
// compute program: every line of the list that is a record whose stages
// the game files hold goes to the build side, in the list's order, and
// nothing else does; a damaged line costs only itself.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "nvn/shader/shader_prep.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/vulkan/shaders/vk_prepare.h"
#include "shader_prep_fixture.h"
#include "support/test_tmp.h"

namespace {

std::vector<shader_rec> g_given;

}  // namespace

// The build side takes every record and has nothing pending.
bool renderer_prepare_begin(void) { return true; }
bool renderer_prepare(const shader_rec *r, const prep_blob *, const prep_blob *) {
  g_given.push_back(*r);
  return true;
}
int renderer_prepare_pending(void) { return 0; }
void renderer_prepare_end(void) {}

namespace {

test_tmp_dir g_tmp("vell-shader-list-fuzz-");

bool setup() {
  if (g_tmp.path.empty()) return false;
  using namespace prep_fixture;
  const std::string romfs = g_tmp.path + "/game/romfs";
  std::filesystem::create_directories(romfs + "/shaders");
  const std::vector<uint8_t> c = container({{stage(30), stage(31)}, {stage(33)}});
  std::ofstream(romfs + "/shaders/all.bfsha", std::ios::binary).write(reinterpret_cast<const char *>(c.data()), std::streamsize(c.size()));
  // No seen list of earlier runs: the list alone is read.
  setenv("CORVHOST_SHADER_SEEN", "0", 1);
  setenv("CORVHOST_SHADER_LIST", (g_tmp.path + "/list.txt").c_str(), 1);
  return chdir(g_tmp.path.c_str()) == 0;
}

bool indexed(uint64_t hash) { return hash && shader_prep_lookup(hash); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setup();
  if (!ready) abort();
  std::ofstream(g_tmp.path + "/list.txt", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(data), std::streamsize(size));
  g_given.clear();
  shader_prep_run((g_tmp.path + "/game/romfs").c_str(), nullptr, nullptr);
  // What the list holds, line by line.
  std::vector<shader_rec> want;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line(text.substr(at, nl - at));
    at = nl + 1;
    shader_rec r;
    if (line.find('\0') == std::string::npos && shader_rec_parse(line.c_str(), &r) && indexed(r.vs_hash) &&
        (r.kind != 'G' || indexed(r.fs_hash)))
      want.push_back(r);
  }
  if (want.size() != g_given.size()) abort();
  for (size_t i = 0; i < want.size(); i++)
    if (memcmp(&want[i], &g_given[i], sizeof want[i]) != 0) abort();
  return 0;
}
