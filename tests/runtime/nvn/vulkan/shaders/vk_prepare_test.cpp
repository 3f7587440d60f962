// Prepared programs and pipelines on the runtime's device (lavapipe with
// the validation layer): the test game's scene programs as the game files
// hold them, prepared from variant records on the calling thread and the
// build workers, found in the preparation tables, shared where records
// agree, refused at once where a translation failed before; and the
// pipeline-library probe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gamelib/testgame_programs.h"
#include "nvn/shader/prep_table.h"
#include "nvn/shader/shader_hash.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"
#include "nvn/vulkan/shaders/vk_prepare.h"
#include "support/child_run.h"
#include "support/own_process.h"
#include "vk_pipe_device.h"

void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

using testsupport::count;

// A stage as the preparation run hands it over: code, then 256 zero bytes.
struct blob {
  std::vector<uint8_t> bytes;
  prep_blob b{};
  blob(const uint64_t *words, size_t n, uint32_t stage, uint32_t targets) {
    const uint32_t size = tg_program_size(n);
    bytes.assign(size + 256, 0);
    tg_program_bytes(bytes.data(), words, n, stage, targets);
    b = {bytes.data(), size, size, 0};
  }
  uint64_t hash() const { return shader_code_hash(bytes.data(), b.length); }
};

// The scene's draw (the line the test game ships).
shader_rec scene_record(const blob &vs, const blob &fs) {
  shader_rec r;
  EXPECT_TRUE(shader_rec_parse("G vs=1 fs=1 f=3 a=16,10016 s=10/0 c=25 d=0 n=1 m=f b=0 B= k=0 t=2 p=1", &r));
  r.vs_hash = vs.hash();
  r.fs_hash = fs.hash();
  return r;
}

void wait_idle() {
  for (int i = 0; i < 60000 && renderer_prepare_pending() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(renderer_prepare_pending(), 0);
}

const pipeline_rec *prepared_pipeline(uint32_t i) {
  return static_cast<const pipeline_rec *>(prep_pipes[i].record);
}

// The preparation tables, the duplicate count and the batch's first-end line
// are the process's own for good (start-up preparation fills them once and
// every boot reads them): each case checks them in a process of its own,
// where nothing was prepared before.
class Prepare : public PipeDevice {};

TEST_F(Prepare, RecordsOfOneProgramShareItAndAnEqualPipelineIsBuiltOnce) {
  testsupport::in_own_process([] {
    ASSERT_TRUE(renderer_prepare_begin());
    const blob vs(tg_scene_vs, TG_SCENE_VS_WORDS, 1, 0), fs(tg_scene_fs, TG_SCENE_FS_WORDS, 5, 0xF);
    const shader_rec r = scene_record(vs, fs);
    ASSERT_TRUE(renderer_prepare(&r, &vs.b, &fs.b));
    ASSERT_TRUE(renderer_prepare(&r, &vs.b, &fs.b));
    wait_idle();
    testing::internal::CaptureStderr();
    renderer_prepare_end();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(prep_progs_n, 1u);
    EXPECT_EQ(prep_pipes_n, 1u);
    EXPECT_EQ(prep_pipe_dup_count(), 1);
    EXPECT_NE(log.find("[vk] prepared 1 pipelines (1 records shared one, vertex input "), std::string::npos) << log;
    // The program is found by the content key the executor computes for the
    // same draw, and carries the hashes instead of code addresses.
    shader_key vk, fk;
    prep_stage_keys(&r, &vk, &fk);
    const program_rec *p =
        static_cast<const program_rec *>(prep_get(prep_progs, prep_progs_cap, prog_content_key(r.vs_hash, r.fs_hash, &vk, &fk)));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rec_state_load(&p->state), REC_READY);
    EXPECT_EQ(p->vs_code, 0u);
    EXPECT_EQ(p->vs_hash, r.vs_hash);
    for (uint32_t i = 0; i < prep_pipes_cap; i++)
      if (prep_pipes[i].key) {
        EXPECT_EQ(rec_state_load(&prepared_pipeline(i)->state), REC_READY);
        EXPECT_EQ(prepared_pipeline(i)->key.program, p);
        EXPECT_EQ(prep_pipes[i].key, pipe_key_hash(&prepared_pipeline(i)->key));
      }
    // The vertex and fragment flags of the record are the keys' bytes.
    EXPECT_EQ(vk.flip_y, 1);
    EXPECT_EQ(fk.flip_y, 1);
    EXPECT_EQ(vk.depth_fix, 1);
    EXPECT_EQ(vk.attr_class[0], 0);
  });
}

TEST_F(Prepare, ColourTargetsAroundAnUnboundOneMakeThreeAttachments) {
  testsupport::in_own_process([] {
    const blob vs(tg_scene_vs, TG_SCENE_VS_WORDS, 1, 0), fs(tg_scene_fs, TG_SCENE_FS_WORDS, 5, 0xF);
    shader_rec r = scene_record(vs, fs);
    ASSERT_TRUE(shader_rec_parse("G vs=1 fs=1 f=3 a=16,10016 s=10/0 c=25,0,25 d=0 n=1 m=f0f b=0 B= k=0 t=2 p=1", &r));
    r.vs_hash = vs.hash();
    r.fs_hash = fs.hash();
    ASSERT_TRUE(renderer_prepare(&r, &vs.b, &fs.b));
    wait_idle();
    ASSERT_EQ(prep_pipes_n, 1u);
    for (uint32_t i = 0; i < prep_pipes_cap; i++)
      if (prep_pipes[i].key) {
        const pipeline_key &k = prepared_pipeline(i)->key;
        EXPECT_EQ(k.ncolor, 3u);
        EXPECT_NE(k.color_fmt[0], 0u);
        EXPECT_EQ(k.color_fmt[1], 0u);
        EXPECT_EQ(k.color_fmt[2], k.color_fmt[0]);
        EXPECT_EQ(rec_state_load(&prepared_pipeline(i)->state), REC_READY);
      }
  });
}

TEST_F(Prepare, AProgramThatFailedIsRefusedAgainWithoutATranslation) {
  testsupport::in_own_process([] {
    // A vertex stage whose constant data starts inside its program header,
    // which the translator refuses.
    blob vs(tg_scene_vs, TG_SCENE_VS_WORDS, 1, 0);
    vs.b.length = vs.b.const_offset = 64;
    const blob fs(tg_scene_fs, TG_SCENE_FS_WORDS, 5, 0xF);
    const shader_rec r = scene_record(vs, fs);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(renderer_prepare(&r, &vs.b, &fs.b));
    EXPECT_FALSE(renderer_prepare(&r, &vs.b, &fs.b));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "translate failed"), 1) << log;
    EXPECT_EQ(prep_progs_n, 1u) << "the failed program is kept";
    EXPECT_EQ(renderer_prepare_pending(), 0);
  });
}

// CORVHOST_VK_GPL_PROBE is on for this test program: a driver with graphics
// pipeline libraries builds the prepared pipeline again whole, in four
// parts and linked two ways (with the validation layer watching every
// step); one without them says so at device start and the batch ends
// without a probe.
TEST_F(Prepare, TheLibraryProbeMeasuresThePreparedPipelinesOrSaysItCannot) {
  testsupport::in_own_process([] {
    const blob vs(tg_scene_vs, TG_SCENE_VS_WORDS, 1, 0), fs(tg_scene_fs, TG_SCENE_FS_WORDS, 5, 0xF);
    const shader_rec r = scene_record(vs, fs);
    ASSERT_TRUE(renderer_prepare(&r, &vs.b, &fs.b));
    wait_idle();
    testing::internal::CaptureStderr();
    renderer_prepare_end();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "[vk] prepared 1 pipelines"), 1) << log;
    if (!g_vk.gpl) {
      EXPECT_EQ(count(pipe_dev().log, "[gpl] probe: the driver has no graphics pipeline library; skipped\n"), 1)
          << pipe_dev().log;
      EXPECT_EQ(count(log, "[gpl]"), 0) << log;
      return;
    }
    EXPECT_EQ(count(log, "[gpl] probe: building 1 prepared pipelines three ways (cold, one at a time; vertex input "), 1)
        << log;
    char line[128];
    snprintf(line, sizeof line, "[gpl]  0 vs/fs %016llx %016llx: full ", (unsigned long long)r.vs_hash,
             (unsigned long long)r.fs_hash);
    EXPECT_EQ(count(log, line), 1) << log;
    EXPECT_EQ(count(log, "[gpl] probe summary, 1 pipelines ("), 1) << log;
    EXPECT_EQ(count(log, "build failed"), 0) << log;
  });
}

}  // namespace
