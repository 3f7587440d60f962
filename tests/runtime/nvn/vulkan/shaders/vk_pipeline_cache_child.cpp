// A runtime process for the pipeline-cache tests, run in a data root of the
// test's own (its working folder). What it does is its first argument:
//   build           the runtime's device (validation on, stopping at the first
//                   message), two pipelines of a fixture program built by the
//                   build jobs through the pipeline cache, a save; prints
//                   "hits N" (pipelines the pipeline cache served) and
//                   "saved N" (cache bytes saved)
//   save-twice      as build, then a second save; prints "saved N" after each
//   write M         writes cache/vk_pipelines.bin over and over, alternating
//                   two payloads of M MiB (cache files with a fake device
//                   header, byte patterns 0x11 and 0x22), printing "writing"
//                   once first, until it is killed
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/vulkan/submit/slow_count.h"
#include "nvn/shader/shader_cache_file.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/shaders/vk_pipeline_cache.h"
#include "nvn/vulkan/shaders/vk_pipeline_files.h"
#include "vk_pipe_fixture.h"

void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

// The slow-frame report counts pipeline-cache hits; here the count is the
// test's answer.
const std::atomic<uint64_t> &g_hits = g_slow.n_hits;

namespace {

// The fake device the written payloads name, also known to the test.
constexpr uint32_t kVendor = 0x1234, kDevice = 0x5678;

std::vector<uint8_t> payload(size_t mib, uint8_t fill) {
  std::vector<uint8_t> d(mib << 20, fill);
  const uint32_t words[4] = {32, 1, kVendor, kDevice};
  memcpy(d.data(), words, sizeof words);
  memset(d.data() + 16, 0xAB, 16);
  std::vector<uint8_t> f(PCACHE_HEAD_SIZE);
  pcache_head(d.data(), d.size(), f.data());
  f.insert(f.end(), d.begin(), d.end());
  return f;
}

int build(bool twice) {
  vk_exit_handler_install();
  vk_context_create_headless();
  maxwell_result *vs = pf_result(MAXWELL_STAGE_VS, pf_vs(0));
  maxwell_result *fs = pf_result(MAXWELL_STAGE_FS, pf_fs({}), 0, 0xf);
  program_rec *p = pf_program(vs, fs);
  compile_program(p);
  if (rec_state_load(&p->state) != REC_READY) return 2;
  pipeline_rec *pipes[2];
  const VkFormat formats[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT};
  for (int i = 0; i < 2; i++) {
    const pipeline_key k = pf_key(p, formats[i], i ? 41 : 37);
    pipes[i] = pipeline_rec_new(&k);
    build_pipeline(pipes[i]);
    if (rec_state_load(&pipes[i]->state) != REC_READY) return 3;
  }
  printf("hits %d\n", int(g_hits.load()));
  vk_pipeline_cache_save();
  printf("saved %zu\n", vk_pipeline_cache_saved_size());
  if (twice) {
    vk_pipeline_cache_save();
    printf("saved %zu\n", vk_pipeline_cache_saved_size());
  }
  fflush(stdout);
  for (pipeline_rec *r : pipes) pipeline_rec_destroy(r);
  program_rec_destroy(p);
  vk_device_destroy();
  return 0;
}

int write_forever(size_t mib) {
  const std::vector<uint8_t> a = payload(mib, 0x11), b = payload(mib, 0x22);
  printf("writing\n");
  fflush(stdout);
  for (int i = 0;; i++) {
    const std::vector<uint8_t> &p = i & 1 ? b : a;
    shader_cache_write("cache/vk_pipelines.bin", p.data(), p.size());
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "build";
  if (strcmp(mode, "build") == 0) return build(false);
  if (strcmp(mode, "save-twice") == 0) return build(true);
  if (strcmp(mode, "write") == 0) return write_forever(argc > 2 ? size_t(atoi(argv[2])) : 16);
  return 9;
}
