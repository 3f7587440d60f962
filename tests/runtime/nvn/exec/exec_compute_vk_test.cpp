// Compute dispatches and feedback snapshots on the runtime's device
// (lavapipe, the validation layer with synchronization validation failing
// the test on any message). Programs are real Maxwell machine code,
// hand-assembled from the instruction tables, translated by the real
// translator and built into real pipelines; dispatches come through the list
// executor's walk of recorded CMD_DISPATCH records.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "exec_compute_programs.h"
#include "nvn/exec/exec_bind.h"
#include "nvn/exec/exec_compute.h"
#include "nvn/exec/exec_feedback.h"
#include "nvn/exec/exec_list.h"
#include "nvn/exec/exec_lookup.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_pools.h"
#include "nvn/exec/exec_snap.h"
#include "nvn/exec/exec_draw.h"
#include "nvn/exec/exec_skip.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/present/pace.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_replay.h"
#include "nvn/shader/prep_table.h"
#include "nvn/shader/shader_hash.h"
#include "nvn/vulkan/shaders/vk_prepare.h"
#include "nvn/shader/maxwell.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_desc_pool.h"
#include "nvn/api/nvn_program.h"
#include "core/kernel/kernel_objects.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_gfast.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_gmir.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_upload_fixture.h"
#include "core/data/settings.h"
#include "runtime/ui/menu/menu_test_frame.h"
#include "support/own_process.h"
#include "ui/menu/menu_pages.h"
#include "support/test_tmp.h"

// The upload fixture names the frame its checks see; the runtime's own present
// count is linked here, so the fixture's is a value of its own, not read.
std::atomic<uint64_t> g_fixture_frame{0};
std::atomic<uint64_t> &g_test_frame = g_fixture_frame;

namespace {

using namespace vkup;

constexpr uint32_t W = 32, H = 32;
constexpr uint32_t RED = 0xFF0000FFu, GREEN = 0xFF00FF00u, BLUE = 0xFFFF0000u, GREY = 0xFF404040u;

using csprog::image_words;

// A program that stores blue at every group's pixel, longer than image_words.
std::vector<uint64_t> blue_words() {
  return io_layout({io::s2r(0, io::SR_CTAID_X), io::s2r(1, io::SR_CTAID_Y), csprog::mov32i(4, 0), csprog::mov32i(5, 0),
                    csprog::mov32i(6, 0x3f800000u), csprog::mov32i(7, 0x3f800000u), csprog::mov32i(8, 0),
                    csprog::mov32i(9, 0), mxa::sust_indexed(3, 0, 4, 72) | io::guard(io::PT)});
}

// A program the translator refuses: SUST with a three-component mask.
std::vector<uint64_t> refused_words() { return io_layout({mxa::sust_word(3, 0, 4, 8, 7) | io::guard(io::PT)}); }

using csprog::fill_words;

struct vertex {
  float x, y, u, v, b, a;
};

// The fragment program of the feedback draws: colour target 0 = texture
// slot 0 at the coordinates of generic input 0 .xy (or the targets the
// header's output mask names; none writes no colour).
std::vector<uint8_t> fs_texture_code(uint32_t targets = 0xF) {
  mx_program p;
  p.add(mxa::word(io::ipa(4, io::attr(0, 0), io::PASS)));
  p.add(mxa::word(io::ipa(5, io::attr(0, 1), io::PASS)));
  p.add(mxa::word(mxa::tex_word(1, false, 8, 4, io::RZ, 0, 15, false, false, 0)));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, targets}});
}
std::vector<uint8_t> vs_code() {
  mx_program p;
  p.add(mxa::word(io::ald(0, io::attr(0), 2)));
  p.add(mxa::mov32i(2, 0));
  p.add(mxa::mov32i(3, 0x3f800000u));
  p.add(mxa::word(io::ast(0, io::A_POS, 4)));
  p.add(mxa::word(io::ald(4, io::attr(1), 4)));
  p.add(mxa::word(io::ast(4, io::attr(0), 4)));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_VS, p.words());
}

// A list of records in guest memory, as the command-buffer entry points
// lay one out: the leading barrier, the records, the end.
struct list {
  std::vector<uint8_t> bytes;
  list() { add(CMD_BARRIER); }
  list &add(uint32_t op, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, const void *payload = nullptr,
            uint32_t payload_size = 0, uint64_t a6 = 0) {
    cmd_record r{};
    r.op = op;
    r.size = uint32_t(CMD_HEADER_SIZE + ((payload_size + 7) & ~7u));
    r.a1 = a1;
    r.a2 = a2;
    r.a3 = a3;
    r.a6 = a6;
    const size_t at = bytes.size();
    bytes.resize(at + r.size, 0);
    memcpy(&bytes[at], &r, sizeof r);
    if (payload) memcpy(&bytes[at + CMD_HEADER_SIZE], payload, payload_size);
    return *this;
  }
  void run() {
    cmd_record end{};
    const size_t at = bytes.size();
    bytes.resize(at + sizeof end, 0);
    const uint64_t g = guest_alloc(bytes.size());
    memcpy(reinterpret_cast<void *>(g), bytes.data(), bytes.size());
    bytes.resize(at);
    exec_list(g, 0);
  }
};

class Compute : public testing::Test {
 public:
  void SetUp() override {
    tex_device &d = tex_dev();
    ASSERT_TRUE(d.ok) << d.error << "\n" << d.log;
    ASSERT_TRUE(g_guest_reserved);
    if (d.vk.tolerated.empty())
      d.vk.tolerated.push_back("Decoration not allowed on struct members: SpvDecorationInvariant");
    st_defaults();
    // Each case starts without the compute records of the ones before it,
    // which took the table's entries (their programs' addresses are reused).
    compute_reset();
  }
  void TearDown() override {
    vk_end_pass();
    renderer_flush();
    st_defaults();
    st.texture_pool = nullptr;
    st.sampler_pool = nullptr;
  }

  // The compute program at an address of its own, with its control section
  // giving the work-group size.
  void use_compute(const std::vector<uint64_t> &words, uint32_t lx, uint32_t ly = 1, uint32_t lz = 1) {
    const uint64_t code = guest_alloc(words.size() * 8), control = guest_alloc(csprog::LOCAL_SIZE_AT + 12);
    memcpy(reinterpret_cast<void *>(code), words.data(), words.size() * 8);
    const uint32_t local[3] = {lx, ly, lz};
    memcpy(reinterpret_cast<void *>(control + csprog::LOCAL_SIZE_AT), local, sizeof local);
    program_ = program_host{};
    program_.stages[NVN_STAGE_COMPUTE] = {NVN_STAGE_COMPUTE, code, control, 0, 0};
    program_.stage_mask = 1u << NVN_STAGE_COMPUTE;
    st.program = &program_;
  }
  compute_rec *record(void) {
    for (int i = 0; i < g_cs_n; i++)
      if (g_cs_tab[i].code == program_.stages[NVN_STAGE_COMPUTE].code) return g_cs_tab[i].rec;
    return nullptr;
  }
  // Dispatches through the list walk until the dispatch is not skipped for a
  // pipeline still being built (at most a minute).
  void dispatch(uint32_t x, uint32_t y, uint32_t z) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const uint64_t done = stat_dispatches, building = cum_build_skips;
      list().add(CMD_DISPATCH, x, y, z).run();
      if (stat_dispatches != done || cum_build_skips == building || std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A W x H RGBA8 image texture in pool slot 1, bound as compute image 0.
  tex_ptr bind_image(bool bind = true) {
    desc d{};
    d.width = W;
    d.height = H;
    d.flags = NVN_TEXTURE_FLAG_IMAGE;
    tex_ptr t = make_tex(d);
    slots_[1] = texture_pool_slot{};
    slots_[1].texture = t.get();
    pool_ = texture_pool_host{0, 2, slots_};
    st.texture_pool = &pool_;
    st.images[NVN_STAGE_COMPUTE][0] = bind ? 1 : 0;
    return t;
  }
  // The image after everything recorded so far; the readback is the test's
  // own, so it waits for the shader's writes itself.
  std::vector<uint8_t> pixels(texture_host *t) {
    vk_end_pass();
    vk_full_barrier(vk_cmd());
    vk_texture *b = tex_backend(t);
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    return read_level(b, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
  }
  static uint32_t at(const std::vector<uint8_t> &p, uint32_t x, uint32_t y) {
    uint32_t v;
    memcpy(&v, &p[(size_t(y) * W + x) * 4], 4);
    return v;
  }
  static int wrong(const std::vector<uint8_t> &p, uint32_t expect, uint32_t w = W, uint32_t h = H) {
    int n = 0;
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++)
        if (at(p, x, y) != expect && n++ < 3) ADD_FAILURE() << x << "," << y << ": " << std::hex << at(p, x, y);
    return n;
  }
  void clear_image(texture_host *t, uint32_t rgba) {
    st.colour[0] = t;
    st.colour_count = 1;
    st.targets_changed = 1;
    float c[4];
    for (int i = 0; i < 4; i++) c[i] = float((rgba >> (8 * i)) & 0xFF) / 255.0f;
    list().add(CMD_CLEAR_COLOR, 0, 0, 0xF, c, 16).run();
    st.colour[0] = nullptr;
    st.colour_count = 0;
    st.targets_changed = 1;
  }

  // Start-up preparation of `words` as the game files hold them, for the
  // program's compute stage (its constant-data offset as set): the record
  // it built, ready, or null.
  compute_rec *prepare(const std::vector<uint64_t> &words) {
    const program_stage &cs = program_.stages[NVN_STAGE_COMPUTE];
    std::vector<uint8_t> code(words.size() * 8 + 256, 0);
    memcpy(code.data(), words.data(), words.size() * 8);
    const prep_blob blob{code.data(), cs.const_offset, cs.const_offset, 0};
    shader_rec rec{};
    rec.kind = 'C';
    rec.vs_hash = shader_stage_hash(&cs);
    rec.local_size[0] = rec.local_size[1] = rec.local_size[2] = 1;
    if (!renderer_prepare(&rec, &blob, nullptr)) return nullptr;
    for (int i = 0; i < 60000 && renderer_prepare_pending() > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(renderer_prepare_pending(), 0);
    pthread_mutex_lock(&prep_lock);
    compute_rec *made =
        static_cast<compute_rec *>(prep_get(prep_cs, prep_cs_cap, prep_compute_key(rec.vs_hash, 1, 1, 1)));
    pthread_mutex_unlock(&prep_lock);
    EXPECT_TRUE(made && rec_state_load(&made->prog.state) == REC_READY);
    return made && rec_state_load(&made->prog.state) == REC_READY ? made : nullptr;
  }

  program_host program_{};
  texture_pool_slot slots_[2] = {};
  texture_pool_host pool_{};
};

// The whole road of one dispatch: translation, the pipeline, the image
// binding, the recorded dispatch; every (x, y) group stores its pixel.
TEST_F(Compute, ADispatchRunsItsProgramOverEveryGroup) {
  tex_ptr img = bind_image();
  clear_image(img.get(), GREY);
  use_compute(image_words(), 1);
  const uint64_t done = stat_dispatches;
  dispatch(W, H / 2, 1);
  ASSERT_EQ(stat_dispatches, done + 1);
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->local[0], 1u);
  const std::vector<uint8_t> p = pixels(img.get());
  EXPECT_EQ(wrong(p, GREEN, W, H / 2), 0) << "the groups dispatched";
  EXPECT_EQ(at(p, 0, H / 2), GREY) << "no group beyond the count";
  EXPECT_EQ(at(p, W - 1, H - 1), GREY);
}

// The executor's reset destroys the compute records; the next dispatch of
// the program translates and builds it again, and runs.
TEST_F(Compute, AfterTheResetADispatchMakesItsRecordAgain) {
  tex_ptr img = bind_image();
  use_compute(image_words(), 1);
  dispatch(1, 1, 1);
  ASSERT_NE(record(), nullptr);
  renderer_flush();
  compute_reset();
  EXPECT_EQ(g_cs_n, 0);
  EXPECT_EQ(record(), nullptr);
  clear_image(img.get(), GREY);
  const uint64_t done = stat_dispatches;
  dispatch(2, 2, 1);
  EXPECT_EQ(stat_dispatches, done + 1);
  ASSERT_NE(record(), nullptr);
  const std::vector<uint8_t> p = pixels(img.get());
  EXPECT_EQ(wrong(p, GREEN, 2, 2), 0);
  EXPECT_EQ(at(p, 2, 0), GREY);
}

// The game loads another compute program at the address of one already
// dispatched (with a constant-data offset, so the code has a fingerprint):
// the next dispatch translates the new code. The blue program is longer.
TEST_F(Compute, CodeLoadedAgainAtAProgramsAddressIsTranslatedAgain) {
  tex_ptr img = bind_image();
  const std::vector<uint64_t> green = image_words(), blue = blue_words();
  ASSERT_LT(green.size(), blue.size());
  use_compute(blue, 1);
  program_stage &cs = program_.stages[NVN_STAGE_COMPUTE];
  auto load = [&](const std::vector<uint64_t> &words) {
    memcpy(reinterpret_cast<void *>(cs.code), words.data(), words.size() * 8);
    cs.const_offset = uint32_t(words.size() * 8);
  };
  load(green);
  clear_image(img.get(), GREY);
  dispatch(2, 2, 1);
  dispatch(2, 2, 1);  // found again: the fingerprint holds
  EXPECT_EQ(at(pixels(img.get()), 1, 1), GREEN);
  load(blue);
  dispatch(2, 2, 1);
  EXPECT_EQ(at(pixels(img.get()), 1, 1), BLUE) << "the new code runs";
  EXPECT_EQ(g_cs_n, 1) << "the new record takes the address's entry";
}

// Start-up preparation built the program from its code (as the game files
// hold it) before the game ran: the first dispatch of the game's program
// takes the prepared record and runs, with nothing translated here.
TEST_F(Compute, APreparedProgramRunsFromItsFirstDispatchWithoutATranslation) {
  tex_ptr img = bind_image();
  clear_image(img.get(), GREY);
  const std::vector<uint64_t> words = image_words();
  use_compute(words, 1);
  program_.stages[NVN_STAGE_COMPUTE].const_offset = uint32_t(words.size() * 8);  // the code hash covers the code
  compute_rec *made = prepare(words);
  ASSERT_NE(made, nullptr);

  const uint64_t done = stat_dispatches, skipped = stat_skipped;
  testing::internal::CaptureStderr();
  list().add(CMD_DISPATCH, W, H / 2, 1).run();  // once: no retry while building
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(record(), made) << "the prepared record serves the program's address";
  EXPECT_EQ(stat_dispatches, done + 1) << log;
  EXPECT_EQ(stat_skipped, skipped);
  EXPECT_EQ(log.find("first visit"), std::string::npos) << log;
  EXPECT_EQ(wrong(pixels(img.get()), GREEN, W, H / 2), 0);

  // A reboot keeps preparation's record (its table still names it), and
  // the next boot's first dispatch finds it again.
  renderer_flush();
  compute_reset();
  list().add(CMD_DISPATCH, 1, 1, 1).run();
  EXPECT_EQ(record(), made);
  EXPECT_EQ(stat_dispatches, done + 2);
}

// The game loads another program at the address of a prepared one after
// its first dispatch: the next dispatch notices the new code and runs it
// (the prepared record's fingerprint is the code's at that first dispatch).
TEST_F(Compute, CodeLoadedAgainAtAPreparedProgramsAddressIsTranslatedAgain) {
  tex_ptr img = bind_image();
  const std::vector<uint64_t> green = image_words(), blue = blue_words();
  ASSERT_LT(green.size(), blue.size());
  use_compute(blue, 1);  // room for the longer one
  program_stage &cs = program_.stages[NVN_STAGE_COMPUTE];
  const auto load = [&](const std::vector<uint64_t> &words) {
    memcpy(reinterpret_cast<void *>(cs.code), words.data(), words.size() * 8);
    cs.const_offset = uint32_t(words.size() * 8);
  };
  load(green);
  compute_rec *made = prepare(green);
  ASSERT_NE(made, nullptr);
  clear_image(img.get(), GREY);
  list().add(CMD_DISPATCH, 2, 2, 1).run();
  ASSERT_EQ(record(), made);
  EXPECT_EQ(at(pixels(img.get()), 1, 1), GREEN);
  load(blue);
  dispatch(2, 2, 1);
  EXPECT_NE(record(), made);
  EXPECT_EQ(at(pixels(img.get()), 1, 1), BLUE) << "the new code runs";
}

// A compute program the translator refuses, prepared again and again (as
// variant records naming it can be): refused each time, and nothing of its
// records stays allocated.
TEST_F(Compute, ARefusedPreparedComputeProgramLeavesNothingAllocated) {
  const std::vector<uint64_t> words = refused_words();
  const uint32_t size = uint32_t(words.size() * 8);
  std::vector<uint8_t> code(size + 256, 0);
  memcpy(code.data(), words.data(), size);
  const prep_blob blob{code.data(), size, size, 0};
  shader_rec rec{};
  rec.kind = 'C';
  rec.vs_hash = shader_code_hash(code.data(), size);
  rec.local_size[0] = rec.local_size[1] = rec.local_size[2] = 1;
  testing::internal::CaptureStderr();
  ASSERT_FALSE(renderer_prepare(&rec, &blob, nullptr));  // what a first refusal sets up once
  const size_t before = mallinfo2().uordblks;
  constexpr int kTimes = 64;
  for (int i = 0; i < kTimes; i++) ASSERT_FALSE(renderer_prepare(&rec, &blob, nullptr));
  const size_t after = mallinfo2().uordblks;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("translate failed"), std::string::npos) << log;
  EXPECT_LT(after > before ? after - before : 0, kTimes * sizeof(compute_rec) / 4)
      << "held after " << kTimes << " refusals";
}

// The statistics line and the overlay count this interval's render passes
// and dispatches: two cleared targets (a pass each, the dispatch between
// them ends the first) and three dispatches, no draw.
TEST_F(Compute, TheStatisticsLineAndTheOverlayCountPassesAndDispatches) {
  tex_ptr img = bind_image();
  use_compute(image_words(), 1);
  dispatch(1, 1, 1);  // the program is ready from here on
  vk_end_pass();
  renderer_stats();  // the interval starts here
  renderer_hud_info before{}, after{};
  renderer_hud(&before);
  clear_image(img.get(), GREY);
  list().add(CMD_DISPATCH, 1, 1, 1).run();
  clear_image(img.get(), GREY);
  list().add(CMD_DISPATCH, 2, 1, 1).add(CMD_DISPATCH, 1, 2, 1).run();
  const std::string line = renderer_stats();
  EXPECT_NE(line.find("0 draws, 0 skipped (0 in held frames), 2 passes, 3 dispatches,"), std::string::npos) << line;
  renderer_hud(&after);
  EXPECT_EQ(after.passes - before.passes, 2u);
  EXPECT_EQ(after.dispatches - before.dispatches, 3u);
  EXPECT_EQ(after.draws, before.draws);
  const std::string next = renderer_stats();
  EXPECT_NE(next.find(" 0 passes, 0 dispatches,"), std::string::npos) << "each interval counts its own: " << next;
}

// The dispatch's edge cases: what is skipped, with which reason, and what
// records nothing at all.
TEST_F(Compute, DispatchesThatCannotRunAreSkippedWithTheirReason) {
  ASSERT_TRUE(skip_stats_on()) << "the test runs with CORVHOST_LOG_SKIPS=1";
  tex_ptr img = bind_image();
  use_compute(image_words(), 1);
  dispatch(1, 1, 1);  // the program and pipeline are made
  ASSERT_EQ(rec_state_load(&record()->prog.state), REC_READY);
  const program_host image_program = program_;

  struct row {
    const char *what;
    uint32_t x, y, z;
    int reason;  // -1: nothing counted
    void (*setup)(Compute *);
  } rows[] = {
      {"a zero count", 0, 4, 1, -1, nullptr},
      {"a zero depth", 4, 4, 0, -1, nullptr},
      {"no program", 1, 1, 1, -1, [](Compute *) { st.program = nullptr; }},
      {"a program without compute code", 1, 1, 1, SKIP_PROGRAM_MISSING_STAGE,
       [](Compute *c) { c->program_.stages[NVN_STAGE_COMPUTE].code = 0; }},
      {"a storage image without a texture", 1, 1, 1, SKIP_COMPUTE_IMAGE_UNBOUND,
       [](Compute *c) { c->slots_[1].texture = nullptr; }},
      {"a storage image handle of 0", 1, 1, 1, SKIP_COMPUTE_IMAGE_UNBOUND,
       [](Compute *) { st.images[NVN_STAGE_COMPUTE][0] = 0; }},
      {"a handle past the pool", 1, 1, 1, SKIP_COMPUTE_IMAGE_UNBOUND,
       [](Compute *) { st.images[NVN_STAGE_COMPUTE][0] = 7; }},
      {"a texture without storage usage", 1, 1, 1, SKIP_COMPUTE_IMAGE_UNBOUND, nullptr},
      {"a program that does not translate", 1, 1, 1, SKIP_COMPUTE_FAILED,
       [](Compute *c) { c->use_compute(refused_words(), 1); }},
  };
  desc plain{};
  plain.width = W;
  plain.height = H;
  tex_ptr not_storage = make_tex(plain);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    program_ = image_program;
    st.program = &program_;
    slots_[1].texture = img.get();
    st.images[NVN_STAGE_COMPUTE][0] = 1;
    if (!strcmp(r.what, "a texture without storage usage")) slots_[1].texture = not_storage.get();
    if (r.setup) r.setup(this);
    const uint64_t done = stat_dispatches, skipped = stat_skipped;
    uint64_t before[SKIP_REASONS];
    memcpy(before, skip_n, sizeof before);
    list().add(CMD_DISPATCH, r.x, r.y, r.z).run();
    EXPECT_EQ(stat_dispatches, done);
    EXPECT_EQ(stat_skipped, skipped + (r.reason >= 0 ? 1 : 0));
    for (int k = 0; k < SKIP_REASONS; k++) EXPECT_EQ(skip_n[k], before[k] + (k == r.reason ? 1 : 0)) << "reason " << k;
    if (!strcmp(r.what, "a program that does not translate")) {
      list().add(CMD_DISPATCH, 1, 1, 1).run();
      EXPECT_EQ(skip_n[SKIP_COMPUTE_FAILED], before[SKIP_COMPUTE_FAILED] + 2) << "it stays failed";
    }
  }
}

// A 1x1x1 program runs packed (64 invocations a group) for its first four
// distinct group counts; the fifth uses the main pipeline. Every shape still
// covers exactly its groups.
TEST_F(Compute, TheFifthShapeOfAPackedProgramUsesTheMainPipeline) {
  tex_ptr img = bind_image();
  use_compute(image_words(), 1);
  dispatch(1, 1, 1);
  compute_rec *r = record();
  ASSERT_NE(r, nullptr);
  if (!r->fold_mod) GTEST_SKIP() << "1x1x1 work-groups are not packed on this device (CORVHOST_VK_CS_FOLD)";
  const uint32_t shapes[5][2] = {{2, 1}, {W, 2}, {3, 5}, {W, H}, {7, 9}};
  for (const auto &s : shapes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
    clear_image(img.get(), GREY);
    dispatch(s[0], s[1], 1);
    const std::vector<uint8_t> p = pixels(img.get());
    EXPECT_EQ(wrong(p, GREEN, s[0], s[1]), 0);
    if (s[0] < W) EXPECT_EQ(at(p, s[0], 0), GREY);
    if (s[1] < H) EXPECT_EQ(at(p, 0, s[1]), GREY);
  }
  // The first shape (1, 1, 1) and three more took the four entries.
  ASSERT_EQ(r->nfolds, CS_MAX_FOLDS);
  for (int i = 0; i < r->nfolds; i++) EXPECT_FALSE(r->folds[i].x == 7 && r->folds[i].y == 9);
}

// Dispatches recorded one after another into one command buffer, each
// changing what the one before bound: another program and back, another
// image and back, group counts that pick other packed pipelines. Each must
// run with its own pipeline and image, whatever a dispatch before it left
// bound (the last dispatch over a pixel decides its colour).
TEST_F(Compute, DispatchesInARowEachRunWithTheirOwnPipelineAndImage) {
  const std::vector<uint64_t> green = image_words();
  const std::vector<uint64_t> blue = io_layout({
      io::s2r(0, io::SR_CTAID_X), io::s2r(1, io::SR_CTAID_Y), csprog::mov32i(4, 0), csprog::mov32i(5, 0),
      csprog::mov32i(6, 0x3f800000u), csprog::mov32i(7, 0x3f800000u), csprog::mov32i(8, 0), csprog::mov32i(9, 0),
      mxa::sust_indexed(3, 0, 4, 72) | io::guard(io::PT)});
  use_compute(blue, 1);
  const program_host blue_program = program_;
  use_compute(green, 1);
  const program_host green_program = program_;
  desc d{};
  d.width = W;
  d.height = H;
  d.flags = NVN_TEXTURE_FLAG_IMAGE;
  tex_ptr a = make_tex(d), b = make_tex(d);
  texture_pool_slot slots[3] = {};
  slots[1].texture = a.get();
  slots[2].texture = b.get();
  pool_ = texture_pool_host{0, 3, slots};
  st.texture_pool = &pool_;
  struct step {
    const program_host *program;
    uint32_t image, x, y;
  };
  // Both programs built first (a dispatch is skipped while its pipeline
  // builds), then the images cleared and the row recorded.
  for (const program_host *p : {&green_program, &blue_program}) {
    program_ = *p;
    st.images[NVN_STAGE_COMPUTE][0] = 1;
    dispatch(1, 1, 1);
    dispatch(4, 4, 1);
  }
  clear_image(a.get(), GREY);
  clear_image(b.get(), GREY);
  const step row[] = {{&green_program, 1, 4, 4}, {&green_program, 1, 4, 4}, {&blue_program, 1, 2, 2},
                      {&green_program, 1, 1, 1}, {&green_program, 2, 3, 3}, {&green_program, 2, 3, 3},
                      {&blue_program, 2, 1, 1},  {&green_program, 1, 4, 1}};
  const uint64_t done = stat_dispatches;
  for (const step &s : row) {
    program_ = *s.program;
    st.images[NVN_STAGE_COMPUTE][0] = s.image;
    list().add(CMD_DISPATCH, s.x, s.y, 1).run();
  }
  ASSERT_EQ(stat_dispatches, done + sizeof row / sizeof row[0]);
  const std::vector<uint8_t> pa = pixels(a.get()), pb = pixels(b.get());
  const struct {
    const std::vector<uint8_t> &p;
    uint32_t x, y, colour;
    const char *why;
  } expect[] = {
      {pa, 0, 0, GREEN, "the green 4x1 last"},      {pa, 3, 0, GREEN, "the green 4x1 last"},
      {pa, 1, 1, BLUE, "the blue 2x2 after green"}, {pa, 3, 3, GREEN, "only green reached it"},
      {pa, 4, 4, GREY, "no dispatch reached it"},   {pb, 0, 0, BLUE, "the blue 1x1 on the other image"},
      {pb, 2, 2, GREEN, "green on the other image"}, {pb, 3, 3, GREY, "no dispatch reached it"},
  };
  for (const auto &e : expect) EXPECT_EQ(at(e.p, e.x, e.y), e.colour) << e.x << "," << e.y << ": " << e.why;
}

// The fill program writes gid * 3 + 1 into guest memory through the heap.
TEST_F(Compute, TheFillProgramWritesItsWordsIntoGuestMemory) {
  // The game's heap, as its SetHeapSize makes it: the heap shaders reach.
  ASSERT_TRUE(kernel_set_heap_size(0x8000000));
  if (gmem_mode() == GMEM_MODE_OFF) GTEST_SKIP() << "the guest heap is off on this device";
  constexpr uint32_t N = 256;
  const uint64_t buf = guest_alloc(N * 4 + 64);
  memset(reinterpret_cast<void *>(buf), 0xEE, N * 4 + 64);
  st.storage[NVN_STAGE_COMPUTE][0] = {buf, N * 4};
  use_compute(fill_words(), csprog::FILL_LOCAL_X);
  dispatch(N / csprog::FILL_LOCAL_X, 1, 1);
  renderer_flush();
  const uint32_t *w = reinterpret_cast<const uint32_t *>(buf);
  int bad = 0;
  for (uint32_t i = 0; i < N; i++)
    if (w[i] != i * 3 + 1 && bad++ < 4) ADD_FAILURE() << "word " << i << ": " << w[i];
  EXPECT_EQ(w[N], 0xEEEEEEEEu) << "nothing past the buffer";
}

// The statistics line's heap figures follow the chunks dispatches reach: with
// the heap imported in chunks as the game binds them, a range in a chunk not
// imported yet adds that chunk, one in an imported chunk adds nothing; in the
// other heap modes dispatches import no chunks and the figures stay 0.
TEST_F(Compute, TheHeapChunkFiguresCountTheChunksDispatchesImport) {
  ASSERT_TRUE(kernel_set_heap_size(0x8000000));
  if (gmem_mode() == GMEM_MODE_OFF) GTEST_SKIP() << "the guest heap is off on this device";
  constexpr uint32_t N = 256;
  use_compute(fill_words(), csprog::FILL_LOCAL_X);
  const int shift = gc_chunk_shift();
  auto chunks_after_fill = [&](uint64_t at) {
    st.storage[NVN_STAGE_COMPUTE][0] = {at, N * 4};
    dispatch(N / csprog::FILL_LOCAL_X, 1, 1);
    renderer_flush();
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(at)[N - 1], (N - 1) * 3 + 1) << "the dispatch ran";
    vk_exec_stats e{};
    vk_exec_stats_take(&e);
    if (shift) EXPECT_EQ(e.heap_chunk_mb, (uint64_t(e.heap_chunks) << shift) >> 20);
    EXPECT_EQ(e.heap_lazy, gmem_mode() == GMEM_MODE_LAZY);
    return e.heap_chunks;
  };
  const uint64_t first = guest_alloc(N * 4);
  const int before = chunks_after_fill(first);
  // 64 MiB on: another chunk of a 16 MiB split (the heap is 128 MiB).
  const uint64_t far = GUEST_HEAP_BASE + 0x4000000 + ((first - GUEST_HEAP_BASE) & 0xFFFFFF);
  const int after_far = chunks_after_fill(far);
  const int again = chunks_after_fill(far + 0x1000);
  if (gmem_mode() != GMEM_MODE_LAZY) {
    // The whole heap is imported (windows, one buffer) or mirrored: the
    // dispatches import no chunk of their own.
    EXPECT_EQ(before + after_far + again, 0) << "no chunks imported for dispatches in this heap mode";
    return;
  }
  EXPECT_GE(before, 1);
  EXPECT_GT(after_far, before) << "the far range's chunk was imported";
  EXPECT_EQ(again, after_far) << "its chunk was there already";
}

// Without the mirror, the fill program's binding goes through the fast
// storage buffer: copied in, stored into there, and only its used bytes
// written back after the dispatch, so the words reach guest memory after the
// fence and the bytes around them (in the same 256-byte blocks) are left as
// they were. The GPU's store report then names the slot the program stored
// into, and not a slot that was only mapped.
TEST_F(Compute, TheFastStorageBufferIsWrittenBackAndItsStoresReported) {
  ASSERT_TRUE(kernel_set_heap_size(0x8000000));
  if (gmem_mode() == GMEM_MODE_OFF) GTEST_SKIP() << "the guest heap is off on this device";
  if (gmir_on()) GTEST_SKIP() << "the mirror maps storage itself";
  constexpr uint32_t N = 256, SKEW = 20;
  const uint64_t block = guest_alloc(N * 4 + 1024);
  memset(reinterpret_cast<void *>(block), 0xEE, N * 4 + 1024);
  const uint64_t buf = block + 256 + SKEW;  // not on a block boundary
  const uint64_t other = guest_alloc(256);
  memset(reinterpret_cast<void *>(other), 0x5A, 256);
  st.storage[NVN_STAGE_COMPUTE][0] = {buf, N * 4};
  st.storage[NVN_STAGE_COMPUTE][1] = {other + 8, 64};
  use_compute(fill_words(), csprog::FILL_LOCAL_X);
  dispatch(N / csprog::FILL_LOCAL_X, 1, 1);
  ASSERT_EQ(gmap_tab.count, 2u) << "both bindings went through the fast storage buffer";
  EXPECT_EQ(gfast_n, 0) << "nothing stays pending after the dispatch";
  renderer_flush();

  const uint8_t *b = reinterpret_cast<const uint8_t *>(block);
  const uint32_t *w = reinterpret_cast<const uint32_t *>(buf);
  int bad = 0;
  for (uint32_t i = 0; i < N; i++)
    if (w[i] != i * 3 + 1 && bad++ < 4) ADD_FAILURE() << "word " << i << ": " << w[i];
  for (uint32_t i = 0; i < 256 + SKEW; i++)
    if (b[i] != 0xEE && bad++ < 8) ADD_FAILURE() << "byte " << i << " before the buffer: " << int(b[i]);
  for (uint32_t i = 256 + SKEW + N * 4; i < N * 4 + 1024; i++)
    if (b[i] != 0xEE && bad++ < 8) ADD_FAILURE() << "byte " << i << " after the buffer: " << int(b[i]);
  const uint8_t *o = reinterpret_cast<const uint8_t *>(other);
  for (uint32_t i = 0; i < 256; i++)
    if (o[i] != 0x5A && bad++ < 8) ADD_FAILURE() << "byte " << i << " of the mapped-only range: " << int(o[i]);

  // The next dispatch takes the first one's report, which is done.
  const uint64_t code = program_.stages[NVN_STAGE_COMPUTE].code;
  dispatch(N / csprog::FILL_LOCAL_X, 1, 1);
  const csw_entry *e = csw_find(code);
  ASSERT_NE(e, nullptr) << "the GPU's store report reached the store table";
  EXPECT_EQ(e->stored, 1u) << "slot 0 stored, slot 1 was only mapped";
  EXPECT_EQ(e->mapped[0], 1u);
  EXPECT_EQ(e->mapped[1], 1u);
  EXPECT_EQ(e->mapped[2], 0u);
  renderer_flush();

  // A reboot forgets the reports of the programs it ran: the second
  // dispatch's report is never taken.
  gmem_reset();
  uint64_t c;
  uint16_t stored, mapped;
  EXPECT_FALSE(gfr_take_done(UINT64_MAX, &c, &stored, &mapped));
}

// A storage range the CPU keeps writing, in a pool whose storage the
// runtime snapshots, is bound through a copy in the storage ring once the
// page watch has seen the writes go on: the dispatch reads and stores the
// copy. What it stored is in the range itself by the time the game's wait
// returns, whichever way the game waits (its frame fence, waited a frame
// late as the overlap does, or the queue's finish); a word the CPU rewrote
// after the dispatch keeps the CPU's bytes, and so do the CPU's other pages.
TEST_F(Compute, StoresIntoACopyReachTheRangeByTheGamesWaitAndKeepTheCpusLaterWrites) {
  ASSERT_TRUE(kernel_set_heap_size(0x8000000));
  if (gmem_mode() == GMEM_MODE_OFF) GTEST_SKIP() << "the guest heap is off on this device";
  if (!snap_on()) GTEST_SKIP() << "no storage snapshots in this run (the mirror, or no GPU overlap)";
  constexpr uint32_t N = 256;
  constexpr uint64_t PAGE = 4096, LEN = 3 * PAGE;
  const uint64_t buf = guest_alloc(LEN);
  ASSERT_LT(buf + LEN, GHEAP_BASE + snap_base) << "the range lies in the game's heap, before the ring";
  memset(reinterpret_cast<void *>(buf), 0x11, LEN);
  nvn_pool_list_add(buf, LEN, 0x24);  // CPU- and GPU-cached: its storage snapshots
  st.storage[NVN_STAGE_COMPUTE][0] = {buf, LEN};
  use_compute(fill_words(), csprog::FILL_LOCAL_X);
  uint8_t *b = reinterpret_cast<uint8_t *>(buf);
  uint32_t *w = reinterpret_cast<uint32_t *>(buf);
  const uint64_t frame0 = g_present_count.load();
  uint64_t frame = frame0 + 1000;
  uint8_t pattern = 0;
  // One game frame: the CPU rewrites the range's last page (its own page, for
  // the next dispatch), the dispatch, the frame's fence.
  auto game_frame = [&](const std::function<void()> &after_dispatch) {
    g_present_count = ++frame;
    memset(b + 2 * PAGE, ++pattern, PAGE);
    dispatch(N / csprog::FILL_LOCAL_X, 1, 1);
    const uint64_t bound = sb_eff_on ? sb_eff[NVN_STAGE_COMPUTE][0].address : buf;
    if (after_dispatch) after_dispatch();
    const uint64_t fence = renderer_fence_seq();
    renderer_submit();
    return std::make_pair(bound, fence);
  };
  // Writes that keep coming on the range's own page move it to a copy.
  uint64_t bound = buf;
  testing::internal::CaptureStderr();
  for (int f = 0; f < 60 && bound == buf; f++) {
    const auto r = game_frame(nullptr);
    bound = r.first;
    renderer_wait_seq(r.second);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(bound, buf) << "the range went to a copy\n" << log;
  ASSERT_GE(bound, GHEAP_BASE + snap_base) << "the copy is in the ring";
  EXPECT_NE(log.find("-> copy (CPU writes keep coming on its own pages"), std::string::npos) << log;
  renderer_flush();

  struct way {
    const char *name;
    void (*wait)(uint64_t fence);
  } ways[] = {
      {"the frame's fence, then the next frame's (the overlap waits the first then)",
       [](uint64_t fence) {
         renderer_wait_seq(fence);
         renderer_wait_seq(fence);
       }},
      {"the queue's finish", [](uint64_t) { renderer_sync(); }},
  };
  for (const way &wy : ways) {
    SCOPED_TRACE(wy.name);
    // The game clears the output before the dispatch, and after it (before
    // the GPU may have run it) rewrites word 5 for its next frame.
    memset(b, 0xEE, N * 4);
    const auto r = game_frame([&] { w[5] = 0x12345678u; });
    ASSERT_NE(r.first, buf) << "the dispatch read the copy";
    wy.wait(r.second);
    int bad = 0;
    for (uint32_t i = 0; i < N; i++)
      if (i != 5 && w[i] != i * 3 + 1 && bad++ < 4) ADD_FAILURE() << "word " << i << ": " << std::hex << w[i];
    EXPECT_EQ(w[5], 0x12345678u) << "the CPU's later word is kept";
    for (uint64_t i = N * 4; i < 2 * PAGE; i++)
      if (b[i] != 0x11 && bad++ < 8) ADD_FAILURE() << "byte " << i << " the program never stored: " << int(b[i]);
    for (uint64_t i = 2 * PAGE; i < LEN; i++)
      if (b[i] != pattern && bad++ < 8) ADD_FAILURE() << "byte " << i << " of the CPU's page: " << int(b[i]);
    renderer_flush();
  }
  st.storage[NVN_STAGE_COMPUTE][0] = {};
  g_present_count = frame0;
}

// The fast-storage layout: bound heap ranges at 256-byte granularity,
// sorted, merged where they overlap or share a block (with both slots'
// bits), placed one after another; nothing at all when the layout would
// reach the store flags.
TEST(FastStorage, BoundRangesAreMergedAndPlaced) {
  struct range {
    int slot;
    uint64_t offset, size;
  };
  struct want {
    uint32_t start, size, word, window;
    uint16_t slots;
  };
  struct row {
    const char *what;
    std::vector<range> bound;
    std::vector<want> map;
    uint64_t limit = 0x10000000;
  };
  const auto window = [](uint32_t first, uint32_t last_words) { return first | last_words << 8; };
  const std::vector<row> rows = {
      {"one range", {{0, 0x1010, 0x20}}, {{0x1000, 0x100, 0, window(0x10, 12), 1}}},
      {"two that overlap", {{0, 0x1000, 0x200}, {3, 0x1100, 0x200}}, {{0x1000, 0x300, 0, window(0, 0xC0), 0x9}}},
      {"two in one 256-byte block", {{1, 0x2000, 0x10}, {2, 0x2080, 0x10}},
       {{0x2000, 0x100, 0, window(0, 0x24), 0x6}}},
      {"apart, sorted by start", {{5, 0x9000, 0x104}, {4, 0x3000, 0x40}},
       {{0x3000, 0x100, 0, window(0, 0x10), 0x10}, {0x9000, 0x200, 0x40, window(0, 0x41), 0x20}}},
      {"outside the heap, empty, not covered", {{0, 0x10, 0x10}, {1, 0x5000, 0}, {2, 0xdead00, 0x100}}, {}},
      {"cut at the heap's end", {{0, 0xF80, 0x200}}, {{0xF00, 0x100, 0, window(0x80, 0x40), 1}}, 0x1000},
      {"past the store flags", {{0, 0x0, 0x1000000}, {1, 0x2000000, 0x1000000}}, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    st_range b[ST_STORAGE_SLOTS] = {};
    for (const range &x : r.bound) b[x.slot] = {x.offset == 0x10 ? 0x10 : GHEAP_BASE + x.offset, x.size};
    gmap_block map;
    memset(&map, 0xAB, sizeof map);
    gfast_region back[GMAP_ENTRIES];
    uint16_t slots[GMAP_ENTRIES];
    const int n = gfast_plan(b, r.limit, [](uint64_t off, uint64_t) { return off != 0xdead00; }, &map, back, slots);
    ASSERT_EQ(n, int(r.map.size()));
    EXPECT_EQ(map.count, uint32_t(n));
    for (int i = 0; i < n; i++) {
      const want &w = r.map[i];
      EXPECT_EQ(map.e[i].start, w.start) << i;
      EXPECT_EQ(map.e[i].size, w.size) << i;
      EXPECT_EQ(map.e[i].word, w.word) << i;
      EXPECT_EQ(map.e[i].window, w.window) << i;
      EXPECT_EQ(slots[i], w.slots) << i;
      // What goes back: the used bytes, from their place in the fast buffer.
      EXPECT_EQ(back[i].buf_offset, uint64_t(w.word) * 4 + (w.window & 0xFF)) << i;
      EXPECT_EQ(back[i].heap_offset, uint64_t(w.start) + (w.window & 0xFF)) << i;
    }
    for (int i = n; i < GMAP_ENTRIES; i++) EXPECT_EQ(map.e[i].size, 0u) << "entry " << i << " stays empty";
  }
}

// ---- feedback snapshots ----

class Feedback : public Compute {
 protected:
  void SetUp() override {
    Compute::SetUp();
    desc d{};
    d.width = W;
    d.height = H;
    target_ = make_tex(d);
    const std::vector<uint8_t> vs = vs_code(), fs = fs_texture_code();
    const uint64_t v = guest_alloc(vs.size()), f = guest_alloc(fs.size());
    memcpy(reinterpret_cast<void *>(v), vs.data(), vs.size());
    memcpy(reinterpret_cast<void *>(f), fs.data(), fs.size());
    draw_program_ = program_host{};
    draw_program_.stages[0] = {0, v, 0, 0, 0};
    draw_program_.stages[1] = {1, f, 0, 0, 0};
    draw_program_.stage_mask = 3;
    st.attribs[0] = 22u;
    st.attribs[1] = 46u | (8u << 13);
    st.attrib_count = 2;
    st.streams[0][0] = sizeof(vertex);
    st.stream_count = 1;
    // A full-target triangle whose texture coordinates run mirrored in x.
    const vertex tri[3] = {{-1, -1, 1, 0, 0, 0}, {3, -1, -1, 0, 0, 0}, {-1, 3, 1, 2, 0, 0}};
    const uint64_t at = guest_alloc(sizeof tri);
    memcpy(reinterpret_cast<void *>(at), tri, sizeof tri);
    st.vertex_buffers[0] = {at, sizeof tri};
    fslots_[1].texture = target_.get();
    fpool_ = texture_pool_host{0, 2, fslots_};
    spool_ = sampler_pool_host{0, 1, samplers_};
    st.texture_pool = &fpool_;
    st.sampler_pool = &spool_;
    st.textures[1][0] = 1;
  }
  void TearDown() override {
    Compute::TearDown();
    unsetenv("CORVHOST_NO_SNAPSHOT_REUSE");
    unsetenv("CORVHOST_NO_FEEDBACK");
    feedback_switches_reread();
  }
  void bind_target(texture_host *t) {
    st.colour[0] = t;
    st.colour_count = 1;
    st.targets_changed = 1;
    st.viewports[0] = {0, 0, float(t->width), float(t->height)};
  }
  // Left half red, right half green.
  void halves(texture_host *t) {
    bind_target(t);
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
    const int32_t w = int32_t(t->width), h = int32_t(t->height);
    st.scissors[0] = {0, 0, w / 2, h};
    list().add(CMD_CLEAR_COLOR, 0, 0, 0xF, red, 16).run();
    st.scissors[0] = {w / 2, 0, w / 2, h};
    list().add(CMD_CLEAR_COLOR, 0, 0, 0xF, green, 16).run();
    st.scissors[0] = {0, 0, 16384, 16384};
  }
  void draw_sampling(texture_host *sampled) {
    fslots_[1].texture = sampled;
    st.program = &draw_program_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const uint64_t drawn = stat_draws, building = cum_build_skips;
      list().add(CMD_DRAW_ARRAYS, 4, 0, 3).run();
      if (stat_draws != drawn || cum_build_skips == building || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    st.program = nullptr;
  }

  tex_ptr target_;
  program_host draw_program_{};
  texture_pool_slot fslots_[2] = {};
  texture_pool_host fpool_{};
  sampler_slot samplers_[1] = {};
  sampler_pool_host spool_{};
};

// A draw that samples its own colour target mirrored reads what the target
// held before the draw: the halves swap. Read live, the pass would read
// pixels it had already written. At render scale 1, and at 2 with a target
// drawn at that scale.
TEST_F(Feedback, ADrawSamplingItsOwnTargetReadsItsContentsBeforeTheDraw) {
  struct row {
    const char *what;
    float scale;
    uint32_t w, h, flags;
  } rows[] = {{"render scale 1", 1, W, H, 0}, {"render scale 2", 2, 64, 36, NVN_TEXTURE_FLAG_RENDER_TARGET}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    renderer_set_scale(r.scale, r.scale);
    renderer_set_alloc_scale(r.scale, r.scale);
    desc d{};
    d.width = r.w;
    d.height = r.h;
    d.flags = r.flags;
    tex_ptr t = make_tex(d);
    halves(t.get());
    const uint64_t copies = stat_feedback_copies;
    renderer_stats();  // the statistics line's interval starts here
    draw_sampling(t.get());
    EXPECT_EQ(stat_feedback_copies, copies + 1);
    const std::string line = renderer_stats();
    EXPECT_NE(line.find(", fbcopy 1, "), std::string::npos) << "the line counts the copy: " << line;
    const std::vector<uint8_t> p = pixels(t.get());
    const vk_texture *b = tex_backend(t.get());
    ASSERT_EQ(b->width, uint32_t(float(r.w) * r.scale));
    int bad = 0;
    for (uint32_t y = 0; y < b->height; y++)
      for (uint32_t x = 0; x < b->width; x++) {
        uint32_t v;
        memcpy(&v, &p[(size_t(y) * b->width + x) * 4], 4);
        const uint32_t want = x < b->width / 2 ? GREEN : RED;
        if (v != want && bad++ < 3) ADD_FAILURE() << x << "," << y << ": " << std::hex << v;
      }
    st.colour[0] = nullptr;
    st.targets_changed = 1;
    vk_end_pass();
  }
  renderer_set_scale(1, 1);
  renderer_set_alloc_scale(1, 1);
}

// Reuse: a draw that does not write its target leaves the snapshot valid
// for the next; a clear stales every slot, and a ninth distinct texture takes
// the slot at the round-robin position, whose texture copies again next time.
// The slots and that position are the device's for good: the case runs in a
// process of its own, where no earlier case's textures hold slots.
TEST_F(Feedback, SnapshotsAreReusedUntilAWriteStalesThem) {
  testsupport::in_own_process([this] {
    halves(target_.get());
    st.channel_mask = 0;  // the draws write no channel of their target
    uint64_t copies = stat_feedback_copies;
    draw_sampling(target_.get());
    draw_sampling(target_.get());
    EXPECT_EQ(stat_feedback_copies, copies + 1) << "the second draw reuses the snapshot";

    copies = stat_feedback_copies;
    desc d{};
    d.width = 8;
    d.height = 8;
    tex_ptr other = make_tex(d);
    bind_target(other.get());
    const float blue[4] = {0, 0, 1, 1};
    list().add(CMD_CLEAR_COLOR, 0, 0, 0xF, blue, 16).run();  // a clear of another texture
    bind_target(target_.get());
    draw_sampling(target_.get());
    EXPECT_EQ(stat_feedback_copies, copies + 1) << "a clear stales every slot";

    // Eight more distinct textures, each sampled while bound.
    std::vector<tex_ptr> more;
    for (int i = 0; i < 8; i++) {
      more.push_back(make_tex(d));
      bind_target(more.back().get());
      draw_sampling(more.back().get());
    }
    copies = stat_feedback_copies;
    bind_target(more[0].get());
    draw_sampling(more[0].get());
    EXPECT_EQ(stat_feedback_copies, copies) << "a texture that kept its slot reuses its snapshot";
    bind_target(target_.get());
    draw_sampling(target_.get());
    EXPECT_EQ(stat_feedback_copies, copies + 1) << "the texture whose slot the ninth took copies again";
    st.channel_mask = 0xFFFFFFFFu;
  });
}

// A draw that writes a texture stales its snapshot, whichever colour target
// the texture is bound as; one that writes no channel of it, or writes only
// another texture, keeps it for the next draw that samples it.
TEST_F(Feedback, ADrawWritingTheTextureStalesItsSnapshot) {
  desc d{};
  d.width = W;
  d.height = H;
  tex_ptr other = make_tex(d), plain = make_tex(d);
  struct row {
    const char *what;
    bool second;          // the texture is colour target 1, `other` target 0
    bool bound;           // the texture is bound at all (else `other` alone)
    uint32_t mask;        // the writing draw's channel mask
    uint64_t copies;      // copies the next sampling draw makes
  } rows[] = {{"writes it as its colour target", false, true, 0xF, 1},
              {"writes it as colour target 1", true, true, 0xF0, 1},
              {"writes only colour target 0 beside it", true, true, 0xF, 0},
              {"writes no channel of it", false, true, 0, 0},
              {"writes another texture", false, false, 0xF, 0}};
  halves(target_.get());
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    st.channel_mask = 0;
    draw_sampling(target_.get());  // a valid snapshot from here
    if (!r.bound) {
      bind_target(other.get());
    } else if (r.second) {
      bind_target(other.get());
      st.colour[1] = target_.get();
      st.colour_count = 2;
    } else {
      bind_target(target_.get());
    }
    st.channel_mask = r.mask;
    draw_sampling(plain.get());
    st.colour[1] = nullptr;
    bind_target(target_.get());
    st.channel_mask = 0;
    const uint64_t copies = stat_feedback_copies;
    draw_sampling(target_.get());
    EXPECT_EQ(stat_feedback_copies - copies, r.copies);
  }
  st.channel_mask = 0xFFFFFFFFu;
  vk_end_pass();
}

// The performance overlay's "Draws / passes / dispatches" row over frames
// of one dispatch and one draw in its pass each (the draw samples its own
// target, so its snapshot copy comes first): the shipped overlay, drawn
// after every present as the window's frames draw it, takes the executor's
// counters as they stand and reads 1 / 1 / 1, without any statistics line
// being made.
uint64_t g_overlay_now = 0;
uint64_t overlay_now(void) { return g_overlay_now; }

TEST_F(Feedback, TheOverlayCountsEachFramesDrawPassAndDispatch) {
  ASSERT_TRUE(kernel_set_heap_size(0x8000000));
  if (gmem_mode() == GMEM_MODE_OFF) GTEST_SKIP() << "the guest heap is off on this device";
  const uint64_t buf = guest_alloc(256 * 4);
  st.storage[NVN_STAGE_COMPUTE][0] = {buf, 256 * 4};
  use_compute(fill_words(), csprog::FILL_LOCAL_X);
  dispatch(256 / csprog::FILL_LOCAL_X, 1, 1);  // the program is ready from here on
  halves(target_.get());
  vk_end_pass();
  menu_test::Context ctx(ImVec2(1280, 720));
  settings_reset_for_test();
  g_settings.show_fps = 1;
  g_settings.fps_advanced = 1;
  pace_reset_for_test();
  pace_clock_for_test(overlay_now);
  pace_input in{};
  in.now = 1000000000ull;
  in.render_cpu = 1;
  in.gameplay = true;
  in.level = "-";
  // The overlay takes its differences every 0.5 s of its own clock, 30
  // frames of the test's 1/60 s; three such windows.
  for (int f = 0; f < 100; f++) {
    st.program = &program_;
    list().add(CMD_DISPATCH, 256 / csprog::FILL_LOCAL_X, 1, 1).run();
    draw_sampling(target_.get());
    vk_end_pass();
    in.now += 16666667;
    in.game_cpu += 4000000;
    in.render_cpu += 4000000;
    g_overlay_now = in.now;
    pace_step(in);
    menu_test::frame([] { fps_corner_draw(720.0f / 1080); });
  }
  const fps_overlay_view &v = fps_overlay_peek();
  EXPECT_EQ(v.draws, 1.0);
  EXPECT_EQ(v.passes, 1.0);
  EXPECT_EQ(v.dispatches, 1.0);
  pace_clock_for_test(nullptr);
  pace_reset_for_test();
  settings_reset_for_test();
}

// The switches: with CORVHOST_NO_SNAPSHOT_REUSE every feedback draw copies;
// with CORVHOST_NO_FEEDBACK none does and no texture is replaced.
TEST_F(Feedback, TheSwitchesTurnReuseAndSnapshotsOff) {
  halves(target_.get());
  st.channel_mask = 0;
  setenv("CORVHOST_NO_SNAPSHOT_REUSE", "1", 1);
  feedback_switches_reread();
  uint64_t copies = stat_feedback_copies;
  draw_sampling(target_.get());
  draw_sampling(target_.get());
  EXPECT_EQ(stat_feedback_copies, copies + 2);
  unsetenv("CORVHOST_NO_SNAPSHOT_REUSE");
  setenv("CORVHOST_NO_FEEDBACK", "1", 1);
  feedback_switches_reread();
  ASSERT_TRUE(feedback_off());
  // Only the resolution step: drawing would sample the attachment it writes.
  st.program = &draw_program_;
  shader_key vk{}, fk{};
  draw_shader_keys(&vk, &fk);
  const program_rec *prog = get_program(&draw_program_, &vk, &fk);
  ASSERT_NE(prog, nullptr);
  ASSERT_EQ(rec_state_load(&prog->state), REC_READY);
  copies = stat_feedback_copies;
  resolve_feedback(prog);
  EXPECT_EQ(nfeedback, 0);
  EXPECT_EQ(stat_feedback_copies, copies);
  unsetenv("CORVHOST_NO_FEEDBACK");
  feedback_switches_reread();
  resolve_feedback(prog);
  EXPECT_EQ(nfeedback, 1) << "the same draw state with the switch unset";
  nfeedback = 0;
  st.program = nullptr;
  st.channel_mask = 0xFFFFFFFFu;
}

// Frame interpolation replays a recorded frame's draws after the game has
// moved on to its next frame: here the game registers another texture in
// the sampled pool slot, and the in-between still samples the texture its
// frame had. Outside the replay the draw samples the live entry.
TEST_F(Feedback, AnInBetweenSamplesTheTextureEntryItsFrameHad) {
  desc d{};
  d.width = W;
  d.height = H;
  tex_ptr frame_tex = make_tex(d), next_tex = make_tex(d);
  clear_image(frame_tex.get(), RED);
  clear_image(next_tex.get(), BLUE);
  bind_target(target_.get());
  interp_frames_reset();
  g_interp_log = 1;
  ASSERT_TRUE(interp_list_submitted(0x1000)) << "the game's submitted list opens the recorded frame";
  draw_sampling(frame_tex.get());
  interp_take_frame_open();
  const interp_frame *f = interp_cur();
  ASSERT_GE(f->ndraws, 1u);
  int entries = 0;
  for (uint32_t i = 0; i < f->nbinds; i++) entries += f->binds[i].kind == IB_FS_TEXTURE && f->binds[i].size == 48;
  EXPECT_GE(entries, 1) << "the draw's texture-pool entry is recorded";
  EXPECT_EQ(wrong(pixels(target_.get()), RED), 0);

  fslots_[1].texture = next_tex.get();  // the game's next frame
  uint64_t draws = 0, draw_misses = 0, misses = 0;
  interp_replay_misses(&draws, &draw_misses, &misses);  // earlier replays' counts go
  interp_replay_begin();
  st.program = &draw_program_;
  list().add(CMD_DRAW_ARRAYS, 4, 0, 3).run();
  st.program = nullptr;
  interp_replay_end();
  g_interp_log = 0;
  interp_replay_misses(&draws, &draw_misses, &misses);
  EXPECT_EQ(draw_misses, 0u);
  EXPECT_EQ(misses, 0u);
  EXPECT_EQ(wrong(pixels(target_.get()), RED), 0) << "the in-between sampled its frame's texture";

  draw_sampling(next_tex.get());
  EXPECT_EQ(wrong(pixels(target_.get()), BLUE), 0) << "the game's own frame samples the live entry";
  interp_frames_reset();
}

// A recorded draw is depth-only when it writes no colour target at all (its
// camera jumps are then not the frame's): a colour target bound past an
// empty slot 0 is still one.
TEST_F(Feedback, ARecordedDrawIsDepthOnlyWithoutAnyColourTarget) {
  desc dd{};
  dd.width = W;
  dd.height = H;
  dd.format = 52;  // depth 32F
  desc sd{};
  sd.width = W;
  sd.height = H;
  tex_ptr depth = make_tex(dd), sampled = make_tex(sd);
  clear_image(sampled.get(), RED);
  struct row {
    const char *what;
    int colour_slot;  // -1: none
    bool depth;
    int depth_only;
  } rows[] = {{"a colour target in slot 0", 0, false, 0},
              {"a colour target in slot 1 only", 1, false, 0},
              {"a colour and a depth target", 0, true, 0},
              {"a depth target only", -1, true, 1}};
  const program_host texture_program = draw_program_;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The fragment program writes the targets the draw has.
    const std::vector<uint8_t> fs = fs_texture_code(r.colour_slot < 0 ? 0 : 0xFu << (4 * r.colour_slot));
    const uint64_t code = guest_alloc(fs.size());
    memcpy(reinterpret_cast<void *>(code), fs.data(), fs.size());
    draw_program_ = texture_program;
    draw_program_.stages[1].code = code;
    st.colour[0] = st.colour[1] = nullptr;
    st.colour_count = r.colour_slot + 1;
    if (r.colour_slot >= 0) st.colour[r.colour_slot] = target_.get();
    st.depth = r.depth ? depth.get() : nullptr;
    st.targets_changed = 1;
    st.viewports[0] = {0, 0, float(W), float(H)};
    interp_frames_reset();
    g_interp_log = 1;
    ASSERT_TRUE(interp_list_submitted(0x2000));
    draw_sampling(sampled.get());
    g_interp_log = 0;
    interp_take_frame_open();
    const interp_frame *f = interp_cur();
    ASSERT_GE(f->ndraws, 1u);
    EXPECT_EQ(f->draws[f->ndraws - 1].depth_only, r.depth_only);
    vk_end_pass();
  }
  interp_frames_reset();
  st.colour[0] = st.colour[1] = nullptr;
  st.colour_count = 0;
  st.depth = nullptr;
  st.targets_changed = 1;
}

// A shadow sampler whose slot cannot give a texture with depth compare gets
// the 1x1 depth dummy, and the report names why: each cause once, with the
// frame, the fragment hash and what the slot held.
std::vector<uint8_t> fs_shadow_code() {
  mx_program p;
  p.add(mxa::word(io::ipa(4, io::attr(0, 0), io::PASS)));
  p.add(mxa::word(io::ipa(5, io::attr(0, 1), io::PASS)));
  p.add(mxa::mov32i(6, 0x3f000000u));  // the depth reference
  p.add(mxa::word(mxa::tex_word(1, false, 8, 4, 6, 0, 15, true, false, 0)));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

// Each cause is told once in a process: the case runs in a process of its
// own.
TEST_F(Feedback, AShadowSlotWithoutADepthTextureIsReportedOncePerCause) {
  testsupport::in_own_process([this] {
    const std::vector<uint8_t> fs = fs_shadow_code();
    const uint64_t code = guest_alloc(fs.size());
    memcpy(reinterpret_cast<void *>(code), fs.data(), fs.size());
    draw_program_.stages[1].code = code;
    desc d{};
    d.width = W;
    d.height = H;
    tex_ptr colour = make_tex(d);
    bind_target(target_.get());
    struct row {
      const char *what;
      uint64_t handle;
      texture_host *texture;
      int32_t dead_format;
      const char *cause;
    } rows[] = {
        {"nothing bound", 0, nullptr, 0, "handle 0 (nothing bound)"},
        {"a handle past the pool", 5, nullptr, 0, "handle past the texture pool"},
        {"an empty slot", 1, nullptr, 0, "pool slot not registered"},
        {"a slot whose texture was finalized", 1, nullptr, 39, "texture finalized"},
        {"a colour texture", 1, colour.get(), 0, "colour format"},
    };
    for (int pass = 0; pass < 2; pass++) {
      for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.what << (pass ? ", again" : ""));
        st.textures[1][0] = r.handle;
        fslots_[1] = texture_pool_slot{};
        fslots_[1].dead_format = r.dead_format;
        testing::internal::CaptureStderr();
        draw_sampling(r.texture);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string want = std::string(": ") + r.cause + " - handle ";
        const size_t at = log.find("[vk] shadow slot t0 (stage 1, type 1) f");
        if (pass) {
          EXPECT_EQ(at, std::string::npos) << "told once: " << log;
          continue;
        }
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(want), std::string::npos) << line;
        EXPECT_NE(line.find(" fs "), std::string::npos) << line;
        EXPECT_NE(line.find("1x1 depth dummy instead (once per cause)"), std::string::npos) << line;
        if (r.texture) EXPECT_NE(line.find(" 32x32x1 "), std::string::npos) << "the texture's details: " << line;
      }
    }
    fslots_[1] = texture_pool_slot{};
    st.textures[1][0] = 1;
  });
}

// In a debug frame each draw says what it is: its fragment hash (with
// CORVHOST_LOG_FSHASH), its program, targets, state and textures, and its
// viewport in pixels of the pass; outside one it says nothing. Every draw
// counts in the hook statistics.
TEST_F(Feedback, ADrawInADebugFrameLogsItsProgramTargetsAndViewport) {
  desc d{};
  d.width = W;
  d.height = H;
  tex_ptr sampled = make_tex(d);
  clear_image(sampled.get(), RED);
  bind_target(target_.get());
  setenv("CORVHOST_LOG_FSHASH", "1", 1);
  const uint64_t hooked = prof_hook_draws;
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "a debug frame" : "a plain frame");
    g_debug_frame = debug;
    testing::internal::CaptureStderr();
    draw_sampling(sampled.get());
    vk_end_pass();
    g_debug_frame = false;
    const std::string log = testing::internal::GetCapturedStderr();
    char prog[96];
    snprintf(prog, sizeof prog, "[draw] arrays inst 1 mode 4 count 3 prog vs=%llx fs=%llx rt %p",
             (unsigned long long)draw_program_.stages[0].code, (unsigned long long)draw_program_.stages[1].code,
             static_cast<const void *>(target_.get()));
    char fshash[64];
    snprintf(fshash, sizeof fshash, "[fshash] fs=%llx hash %016llx", (unsigned long long)draw_program_.stages[1].code,
             (unsigned long long)g_cur_fs_hash);
    EXPECT_EQ(log.find(prog) != std::string::npos, debug) << log;
    EXPECT_EQ(log.find(fshash) != std::string::npos, debug) << log;
    EXPECT_EQ(log.find("[draw]   vp 0.00 0.00 32.00 32.00 (stretch 1.000, fs hash ") != std::string::npos, debug)
        << log;
    char tex[48];
    snprintf(tex, sizeof tex, " t0:%p/32x32/", static_cast<const void *>(sampled.get()));
    EXPECT_EQ(log.find(tex) != std::string::npos, debug) << "the fragment texture: " << log;
  }
  unsetenv("CORVHOST_LOG_FSHASH");
  EXPECT_EQ(prof_hook_draws, hooked + 2);
}

// In a debug frame a draw that samples its own depth target saves the
// depth as the target held it and as its snapshot copied it.
TEST_F(Feedback, ADebugFrameSavesTheDepthADrawSamplesFromItsTarget) {
  test_tmp_dir dir("fbdepth-");
  ASSERT_FALSE(dir.path.empty());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  desc dd{};
  dd.width = W;
  dd.height = H;
  dd.format = 54;  // depth 32F, stencil 8
  tex_ptr depth = make_tex(dd);
  bind_target(target_.get());
  st.depth = depth.get();
  st.targets_changed = 1;
  g_debug_frame = true;
  testing::internal::CaptureStderr();
  draw_sampling(depth.get());
  vk_end_pass();
  g_debug_frame = false;
  renderer_flush();
  const std::string log = testing::internal::GetCapturedStderr();
  // The saves are numbered for the whole process: the files are the ones
  // the snapshot's line names.
  std::smatch m;
  const bool named =
      std::regex_search(log, m, std::regex(R"(\[vk\] saved (build/fbdepth_[0-9]{3})_snap\.pgm \(32x32 depth )"));
  const std::string stem = named ? m[1].str() : "build/fbdepth_none";
  const bool src = access((stem + "_src.pgm").c_str(), F_OK) == 0, snap = access((stem + "_snap.pgm").c_str(), F_OK) == 0;
  ASSERT_EQ(chdir(cwd), 0);
  st.depth = nullptr;
  st.targets_changed = 1;
  EXPECT_TRUE(named) << log;
  EXPECT_TRUE(src) << log;
  EXPECT_TRUE(snap) << log;
}

}  // namespace
