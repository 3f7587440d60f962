// The inline mode (CORVHOST_SYNC_SHADERS, set for this test program): the
// translator job and the build jobs run on the thread that queues them, so a
// draw finds its program and its pipeline finished, ready or failed, the
// first time it looks, and no translator or worker thread is ever started.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "support/maxwell_fixture.h"
#include "vk_pipe_device.h"
#include "vk_pipe_fixture.h"

void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

maxwell_fixture fixture(const char *name) {
  maxwell_fixture f;
  std::string err;
  EXPECT_TRUE(maxwell_fixture_load(std::string(VELL_SHADER_FIXTURES) + "/" + name, f, err)) << err;
  return f;
}

class PipeInline : public PipeDevice {
 protected:
  void TearDown() override {
    for (pipeline_rec *r : pipes_) pipeline_rec_destroy(r);
    for (program_rec *p : programs_) program_rec_destroy(p);
  }
  std::vector<program_rec *> programs_;
  std::vector<pipeline_rec *> pipes_;
};

TEST_F(PipeInline, EveryRecordIsFinishedWhenItsJobIsQueued) {
  ASSERT_TRUE(sync_shaders());
  const maxwell_fixture vs = fixture("vs_position_fixups.mxw"), fs = fixture("fs_colour.mxw");
  const maxwell_fixture bad_vs = fixture("vs_unknown_load.mxw");
  const int done = jobs_done.load();

  // A program that translates: translation and compilation have both run
  // when the translator job returns, and so has the pipeline build after it.
  program_rec *good = pf_fixture_program(&vs, &fs, nullptr);
  programs_.push_back(good);
  run_translate(translate_program, good);
  ASSERT_EQ(rec_state_load(&good->state), REC_READY);
  ASSERT_NE(good->layout, VK_NULL_HANDLE);
  pipeline_rec *r = pipeline_rec_new(nullptr);
  pipes_.push_back(r);
  r->key = pf_key(good, VK_FORMAT_R8G8B8A8_UNORM, 37);
  run_job(build_pipeline, r);
  EXPECT_EQ(rec_state_load(&r->state), REC_READY);
  EXPECT_NE(pipe_resolve(r, 0), VK_NULL_HANDLE) << "no wait: the pipeline is already there";

  // A program that does not translate is failed as soon as it is queued.
  program_rec *bad = pf_fixture_program(&bad_vs, &fs, nullptr);
  programs_.push_back(bad);
  testing::internal::CaptureStderr();
  run_translate(translate_program, bad);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec_state_load(&bad->state), REC_FAILED);
  EXPECT_NE(log.find("[shader] VS translate failed: "), std::string::npos) << log;

  // Translation, compilation, pipeline, and the failed translation; nothing
  // is left pending and no thread of ours was started.
  EXPECT_EQ(jobs_done.load(), done + 4);
  EXPECT_EQ(jobs_pending.load(), 0);
  EXPECT_EQ(shader_workers_started(), 0);
}

}  // namespace
