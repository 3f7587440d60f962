// Program and pipeline lookup against a test double of the translator and
// the build workers: translations and builds are queued as the lookup
// queues them and complete only when the test says so. Built twice: with
// the memos (default) and with CORVHOST_VK_NO_KEY_MEMO and
// CORVHOST_PREP_CHECK (EXEC_NO_MEMO).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "nvn/api/nvn_program.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/exec/exec_lookup.h"
#include "nvn/shader/prep_table.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/shader/shader_rec_keys.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "support/own_process.h"

// --- Neighbours of the lookup, as this test wants them ---

bool g_wait_pipes = false;
// The lookup asks this before it skips a pipeline that is still building. While the flag is true
// such a pipeline is returned for drawing, but a failed one is still skipped. A case that sets the
// flag puts it back before its next ordinary lookup.
bool rec_wait_pipes(void) { return g_wait_pipes; }

// Texture pool slots: index -> NVN format.
std::map<uint32_t, uint32_t> g_pool_slots;
// The pool argument is ignored, so the map answers for whichever pool is bound. An index that is
// not in the map returns false and leaves *format unwritten, which stands for a pool slot without
// a texture.
bool texture_pool_slot_format(const texture_pool_host *, uint32_t index, uint32_t *format) {
  auto it = g_pool_slots.find(index);
  if (it == g_pool_slots.end()) return false;
  *format = it->second;
  return true;
}

// The translator and the build workers: everything queued waits for the test.
struct shader_double {
  // Held by the queueing functions and the counting helpers while they touch the work lists. It is
  // not recursive, so queued work must not be run while it is held.
  std::mutex m;
  std::condition_variable cv;
  // Records in the order translate_program received them. Nothing is removed before the next
  // SetUp, so an index taken from translations() stays valid for the rest of the case, even across
  // lookup_tables_clear().
  std::vector<program_rec *> translations;
  std::vector<std::pair<job_fn, void *>> translator_queue;
  std::vector<std::pair<job_fn, void *>> jobs;
  std::vector<pipeline_rec *> builds;
  std::vector<shader_rec> noted;
  // When true, a lookup hands a new program straight to translate_program; when false, it goes
  // through run_translate and waits for run_translator(). SetUp chooses true, which is why ready()
  // finds its record without running a queue.
  bool sync = false;
  bool recording = false;
} T;

bool sync_shaders(void) { return T.sync; }
// Notes the record but leaves its state alone, so the program keeps counting as building until the
// test publishes a result with complete().
void translate_program(void *p) {
  std::lock_guard<std::mutex> l(T.m);
  T.translations.push_back(static_cast<program_rec *>(p));
  T.cv.notify_all();
}
void run_translate(job_fn fn, void *arg) {
  std::lock_guard<std::mutex> l(T.m);
  T.translator_queue.push_back({fn, arg});
}
void run_job(job_fn fn, void *arg) {
  std::lock_guard<std::mutex> l(T.m);
  T.jobs.push_back({fn, arg});
}
// Reached when run_jobs() runs a queued job. Like translate_program it leaves the state alone, so
// a pipeline whose job has run is still not ready.
void build_pipeline(void *p) {
  std::lock_guard<std::mutex> l(T.m);
  T.builds.push_back(static_cast<pipeline_rec *>(p));
}
bool shader_rec_recording(void) { return T.recording; }
// Copies the record instead of keeping the pointer, so the cases can read it after the call has
// returned, whatever the caller does with its own.
void shader_rec_note(const shader_rec *r) { T.noted.push_back(*r); }

// Start-up preparation: a table of prepared records the test fills.
std::vector<prep_entry> g_prep_progs_v, g_prep_pipes_v;
prep_entry *prep_progs = nullptr, *prep_pipes = nullptr;
uint32_t prep_progs_cap = 0, prep_progs_n = 0, prep_pipes_cap = 0, prep_pipes_n = 0;
// A linear scan in which the first match wins. With a capacity of 0 the loop never runs, so a null
// table is fine. In the pipeline table an entry with key ~0 matches any key, which lets a case
// offer a record without working out its hash.
void *prep_get(const prep_entry *table, uint32_t capacity, uint64_t key) {
  for (uint32_t i = 0; i < capacity; i++)
    if (table[i].key == key || (table == prep_pipes && table[i].key == ~0ull)) return table[i].record;
  return nullptr;
}

namespace {

#ifdef EXEC_NO_MEMO
// The cases multiply or select their expected memo counts with this, so the same lookups are
// checked in both programs: results stay equal and the hit counters stay at 0 here.
constexpr bool kMemo = false;
#else
constexpr bool kMemo = true;
#endif

// Runs what the translator thread was given.
void run_translator() {
  std::vector<std::pair<job_fn, void *>> j;
  {
    std::lock_guard<std::mutex> l(T.m);
    // The queue is swapped out under the lock and run after it is released. The queued functions
    // end in translate_program, which takes T.m itself, so running them under the lock would
    // deadlock. Work queued meanwhile waits for the next call.
    j.swap(T.translator_queue);
  }
  for (auto &x : j) x.first(x.second);
}
size_t translator_queued() {
  std::lock_guard<std::mutex> l(T.m);
  return T.translator_queue.size();
}
size_t translations() {
  std::lock_guard<std::mutex> l(T.m);
  return T.translations.size();
}
// Uses at(), so asking for a translation that was never queued throws and fails the case instead
// of reading past the list.
program_rec *translation(size_t i) {
  std::lock_guard<std::mutex> l(T.m);
  return T.translations.at(i);
}
// Runs the queued build jobs (each queues its pipeline with the double).
void run_jobs() {
  std::vector<std::pair<job_fn, void *>> j;
  {
    std::lock_guard<std::mutex> l(T.m);
    // The same swap as in run_translator(), for the same reason: the jobs call build_pipeline,
    // which locks T.m.
    j.swap(T.jobs);
  }
  for (auto &x : j) x.first(x.second);
}
size_t jobs() {
  std::lock_guard<std::mutex> l(T.m);
  return T.jobs.size();
}

// Plays the part of a finished translation or build. Program and pipeline records both keep an
// int32_t state, so one helper serves both, and the next lookup sees the published value.
void complete(int32_t *state, int32_t value) { rec_state_publish(state, value); }

// The code addresses are mostly plain numbers that merely tell programs apart; the double never
// reads code from them. Constant offset and size are 0, meaning no embedded constants. In
// stage_mask bit 0 is vertex, bit 1 fragment, bit 2 geometry and bit 3 tessellation, and the mask,
// not the filled stage entries, decides what the program has.
program_host two_stage(uint64_t vs, uint64_t fs) {
  program_host p{};
  p.stages[NVN_STAGE_VERTEX] = {NVN_STAGE_VERTEX, vs, 0, 0, 0};
  p.stages[NVN_STAGE_FRAGMENT] = {NVN_STAGE_FRAGMENT, fs, 0, 0, 0};
  p.stage_mask = 3;
  return p;
}

// The lines of a log that start with the lookup's own tag (the preparation
// check logs every new pipeline in the program without memos).
std::string vk_lines(const std::string &log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    // Moves end past the newline so that the copied line keeps it. A last line without a newline
    // ends at the size of the log, which also ends the loop.
    end = end == std::string::npos ? log.size() : end + 1;
    if (log.compare(at, 5, "[vk] ") == 0) out += log.substr(at, end - at);
    at = end;
  }
  return out;
}

size_t table_entries() {
  size_t n = 0;
  // A key of 0 marks an empty slot, so this counts the slots in use.
  for (const prog_slot &s : prog_tab) n += s.key != 0;
  return n;
}

// Besides the usual single colour target, callers pass a format of their own when they need
// pipelines that differ in nothing but the pass.
pass_formats one_target(uint32_t format = VK_FORMAT_R8G8B8A8_UNORM) {
  pass_formats p{};
  p.colour[0] = format;
  p.ncolour = 1;
  p.samples = 1;
  return p;
}

// The lookup works on process-wide state: the bound state st, its tables, the preparation tables
// and the counters. SetUp puts each back so that a case can check absolute counts and list
// indexes.
class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    st_defaults();
    // Drops the records of earlier cases, so the first lookup of a program here has to make a new
    // one.
    lookup_tables_clear();
    std::lock_guard<std::mutex> l(T.m);
    T.translations.clear();
    T.translator_queue.clear();
    T.jobs.clear();
    T.builds.clear();
    T.noted.clear();
    T.sync = true;
    T.recording = false;
    g_wait_pipes = false;
    g_pool_slots.clear();
    g_vk.geometry = 1;
    // No table of an earlier case: their records lived on that case's stack.
    prep_progs = prep_pipes = nullptr;
    // The capacities bound the scan in prep_get, so they go to 0 together with the null table
    // pointers.
    prep_progs_cap = prep_pipes_cap = 0;
    prep_progs_n = prep_pipes_n = 0;
    prof_prog_memo = prof_pipe_memo = prof_key_draws = 0;
  }
  // A ready program for the bound state.
  program_rec *ready(program_host *p) {
    // The program stays bound afterwards, so the caller's program_host must outlive the lookups
    // that follow. The program must be new to the table, as the first lookup has to queue one
    // translation. For a vertex and fragment program the second lookup is a memo hit, so
    // prof_prog_memo is already 1 after this in the program with memos.
    st.program = p;
    program_rec *out = nullptr;
    const size_t before = translations();
    EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_BUILDING);
    EXPECT_EQ(translations(), before + 1);
    complete(&translation(before)->state, REC_READY);
    EXPECT_EQ(program_lookup(&out), -1);
    return out;
  }
};

TEST_F(Lookup, AProgramSkipsWhileTheTranslatorWorksThenDraws) {
  T.sync = false;  // through the translator's queue
  // 0x300 bytes of code followed by 0x20 bytes of constants. The constants start where the code
  // ends, so the expected vs_limit is the constant offset, 0x300.
  static uint8_t code[0x320];
  program_host p = two_stage(reinterpret_cast<uint64_t>(code), 0x8000900);
  p.stages[NVN_STAGE_VERTEX].const_offset = 0x300;
  p.stages[NVN_STAGE_VERTEX].const_size = 0x20;
  st.program = &p;
  st.attrib_count = 2;
  st.attribs[0] = 39, st.attribs[1] = 40;  // unsigned and signed integer attributes
  // Starts as a non-null value, so the null check below proves that a skipped lookup writes the
  // output.
  program_rec *out = reinterpret_cast<program_rec *>(1);
  EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_BUILDING);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(translations(), 0u);
  ASSERT_EQ(translator_queued(), 1u);
  run_translator();
  ASSERT_EQ(translations(), 1u);
  program_rec *r = translation(0);
  EXPECT_EQ(r->vs_code, reinterpret_cast<uint64_t>(code));
  EXPECT_EQ(r->vs_limit, 0x300u);
  EXPECT_EQ(r->vs_const_size, 0x20u);
  EXPECT_EQ(r->fs_code, 0x8000900u);
  EXPECT_EQ(r->fs_limit, 0x10000u) << "no embedded constants";
  EXPECT_EQ(r->vertex_only, 0);
  EXPECT_EQ(r->vkey.attr_class[0], 2);
  EXPECT_EQ(r->vkey.attr_class[1], 1);
  // The vertex stage is the last one before the fragment stage here, so its key carries the depth
  // fix; the fragment key has just the flip. With a geometry stage both move on to that stage's
  // key.
  EXPECT_EQ(r->vkey.depth_fix, 1);
  EXPECT_EQ(r->vkey.flip_y, 1);
  EXPECT_EQ(r->vkey.glsl, 1);
  EXPECT_EQ(r->fkey.depth_fix, 0);
  EXPECT_EQ(r->fkey.flip_y, 1);
  // Still building: skipped again, nothing queued again.
  EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_BUILDING);
  EXPECT_EQ(prof_prog_memo, kMemo ? 1u : 0u);
  complete(&r->state, REC_READY);
  EXPECT_EQ(program_lookup(&out), -1);
  EXPECT_EQ(out, r);
  EXPECT_EQ(translations(), 1u);
  EXPECT_EQ(translator_queued(), 0u);
  EXPECT_EQ(program_lookup(&out), -1);
  // The three hits are the repeat while building, the lookup after completion and the one after
  // that. The memo thus remembers the record, not the result: the same entry gave a skip first and
  // a draw later.
  EXPECT_EQ(prof_prog_memo, kMemo ? 3u : 0u);
}

TEST_F(Lookup, AFailedProgramSkipsUntilTheReset) {
  program_host p = two_stage(0x8001000, 0x8002000);
  st.program = &p;
  program_rec *out;
  EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_BUILDING);
  complete(&translation(0)->state, REC_FAILED);
  EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_FAILED);
  EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_FAILED);
  EXPECT_EQ(translations(), 1u) << "a failed record is never retried";
  const int32_t gen = key_gen;
  lookup_tables_clear();
  // The reset moves the key generation on by exactly one. The lookup below must then miss the memo
  // although the bound program has not changed.
  EXPECT_EQ(key_gen, gen + 1);
  const uint64_t memo_hits = prof_prog_memo;
  EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_BUILDING);
  EXPECT_EQ(prof_prog_memo, memo_hits) << "the first lookup after the reset misses the memo";
  ASSERT_EQ(translations(), 2u);
  EXPECT_NE(translation(1), translation(0));
}

TEST_F(Lookup, NoProgramOrAMissingStageSkips) {
  st.program = nullptr;
  program_rec *out;
  EXPECT_EQ(program_lookup(&out), SKIP_NO_PROGRAM);
  // The order of the rows matters to the checks after the loop. Skipped rows queue no translation,
  // so the last two translations are the vertex-only program and then the geometry program. The
  // last row makes the lookup log its message about geometry before stderr is captured.
  struct row {
    const char *name;
    uint32_t mask;
    uint8_t geometry_device;
    int want;
  } rows[] = {
      {"nothing", 0, 1, SKIP_PROGRAM_MISSING_STAGE},
      {"fragment only", 2, 1, SKIP_PROGRAM_MISSING_STAGE},
      {"vertex and geometry", 1 | 4, 1, SKIP_PROGRAM_MISSING_STAGE},
      {"vertex and tessellation", 1 | 8, 1, SKIP_PROGRAM_MISSING_STAGE},
      {"vertex only", 1, 1, SKIP_PROGRAM_BUILDING},
      {"vertex, fragment, geometry", 7, 1, SKIP_PROGRAM_BUILDING},
      {"geometry on a device without it", 7, 0, SKIP_PROGRAM_MISSING_STAGE},
  };
  uint64_t code = 0x9000000;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    g_vk.geometry = r.geometry_device;
    // Gives each row its own addresses, so no row finds the record of an earlier one. Within a row
    // the stages sit at +0, +0x400 and +0x800.
    code += 0x1000;
    program_host p = two_stage(code, code + 0x800);
    p.stages[NVN_STAGE_GEOMETRY] = {NVN_STAGE_GEOMETRY, code + 0x400, 0, 0, 0};
    p.stage_mask = r.mask;
    st.program = &p;
    EXPECT_EQ(program_lookup(&out), r.want);
  }
  // The geometry program: the vertex key's transforms move to the geometry key.
  program_rec *g = translation(translations() - 1);
  EXPECT_NE(g->gs_code, 0u);
  EXPECT_EQ(g->gkey.depth_fix, 1);
  EXPECT_EQ(g->gkey.flip_y, 1);
  EXPECT_EQ(g->vkey.depth_fix, 0);
  EXPECT_EQ(g->vkey.flip_y, 0);
  program_rec *v = translation(translations() - 2);
  EXPECT_EQ(v->vertex_only, 1);
  // The device without geometry shaders says so once in the process.
  g_vk.geometry = 0;
  // Addresses that no row has used, so the silence checked below belongs to the process and not to
  // a program that was already seen.
  program_host p = two_stage(0x9900000, 0x9900800);
  p.stages[NVN_STAGE_GEOMETRY] = {NVN_STAGE_GEOMETRY, 0x9900400, 0, 0, 0};
  p.stage_mask = 7;
  st.program = &p;
  testing::internal::CaptureStderr();
  EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_MISSING_STAGE);
  EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_MISSING_STAGE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // logged already, by the row above
}

TEST_F(Lookup, AVertexOnlyProgramNeverHitsTheProgramMemo) {
  program_host p = two_stage(0xA000000, 0);
  p.stage_mask = 1;
  program_rec *r = ready(&p);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->vertex_only, 1);
  program_rec *out;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(program_lookup(&out), -1);
    EXPECT_EQ(out, r);
  }
  // The repeated lookups found the same record, but through the table. ready() did two lookups and
  // the loop three, and none of them counted as a memo hit.
  EXPECT_EQ(prof_prog_memo, 0u);
}

// A fragment stage's texture bindings: handle offsets in constant buffer 0.
maxwell_result *fragment_with(std::initializer_list<maxwell_tex_slot> slots) {
  // calloc leaves the other fields of the result zero. The caller owns the block and releases it
  // with free(), and must keep the list within the size of tex.
  auto *r = static_cast<maxwell_result *>(calloc(1, sizeof(maxwell_result)));
  for (const maxwell_tex_slot &s : slots) r->tex[r->tex_count++] = s;
  return r;
}

TEST_F(Lookup, IntegerTexturesGiveProgramsOfTheirOwn) {
  program_host p = two_stage(0xB000000, 0xB000800);
  program_rec *base = ready(&p);
  // Stands in for what the translator reports about the fragment stage. A handle offset maps to
  // slot (offset - 32) / 8, so 48 is slot 2, 40 is slot 1 and 56 is slot 3. A binding's place in
  // this list is its bit in the integer masks: the first is bit 0 and the last, at offset 28, is
  // bit 4 (0x10).
  base->fs = fragment_with({
      {48, MAXWELL_TEX_2D, 0, 0, 0},  // slot 2
      {24, MAXWELL_TEX_2D, 0, 0, 0},  // outside the handle range
      {40, MAXWELL_TEX_2D, 1, 0, 0},  // depth compare
      {56, MAXWELL_TEX_2D, 0, 0, 1},  // written image
      {28, MAXWELL_TEX_2D, 0, 0, 0},  // below 32: slot 0
  });
  static uint8_t pool[16];
  st.texture_pool = reinterpret_cast<texture_pool_host *>(pool);
  // The low 20 bits of a handle are the pool index and the bits above them the sampler: 0x300005
  // is index 5 with sampler 3.
  st.textures[NVN_STAGE_FRAGMENT][2] = 0x300005;  // pool slot 5, sampler 3
  st.textures[NVN_STAGE_FRAGMENT][1] = 0x9;
  st.textures[NVN_STAGE_FRAGMENT][3] = 0xA;
  st.textures[NVN_STAGE_FRAGMENT][0] = 0x7;
  // Pool slots 9 and 10 hold the unsigned format 39 throughout the table of rows. They are reached
  // by the depth-compare binding and the written image, so a mask with bit 2 or 3 set would show
  // that those were wrongly counted.
  g_pool_slots = {{5, 37}, {7, 37}, {9, 39}, {10, 39}};
  program_rec *out;
  EXPECT_EQ(program_lookup(&out), -1);
  EXPECT_EQ(out, base) << "float textures need no program of their own";
  struct row {
    const char *name;
    uint32_t slot5, slot7;
    uint64_t uint_mask, sint_mask;
  } rows[] = {
      {"unsigned", 39, 37, 1, 0},   {"signed", 40, 37, 0, 1},     {"both bindings", 3, 48, 1, 0x10},
      {"format 62", 62, 37, 1, 0},  {"format 63", 63, 37, 0, 0},  {"float again", 41, 37, 0, 0},
      {"unsigned again", 39, 37, 1, 0},
  };
  // Maps a pair of masks to the record that must serve it. It starts with the float program under
  // {0, 0}, so rows without an integer texture must come back to base, and a repeated pair must
  // find its earlier record without a new translation.
  std::map<std::pair<uint64_t, uint64_t>, program_rec *> seen{{{0, 0}, base}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    g_pool_slots[5] = r.slot5;
    g_pool_slots[7] = r.slot7;
    const std::pair<uint64_t, uint64_t> masks{r.uint_mask, r.sint_mask};
    int got = program_lookup(&out);
    if (!seen.count(masks)) {
      EXPECT_EQ(got, SKIP_PROGRAM_BUILDING) << "a new record is made for these masks";
      program_rec *m = translation(translations() - 1);
      EXPECT_EQ(m->fkey.tex_uint, r.uint_mask);
      EXPECT_EQ(m->fkey.tex_sint, r.sint_mask);
      complete(&m->state, REC_READY);
      seen[masks] = m;
      got = program_lookup(&out);
    }
    EXPECT_EQ(got, -1);
    EXPECT_EQ(out, seen[masks]);
  }
  // Seven rows give four pairs: {0, 0} for base, then {1, 0}, {0, 1} and {1, 0x10}. Format 62
  // shares the record of format 39.
  EXPECT_EQ(seen.size(), 4u);
  // No pool bound, or a handle of 0, or a pool slot without a texture: float.
  for (int c = 0; c < 3; c++) {
    // Both pool slots hold integer formats again, so base can be the answer only because of the
    // one condition that the next lines take away. The loop restores the pool and the handles
    // afterwards, keeping the three conditions separate.
    g_pool_slots = {{5, 39}, {7, 3}};
    if (c == 0) st.texture_pool = nullptr;
    if (c == 1) st.textures[NVN_STAGE_FRAGMENT][2] = st.textures[NVN_STAGE_FRAGMENT][0] = 0;
    if (c == 2) g_pool_slots.clear();
    EXPECT_EQ(program_lookup(&out), -1);
    EXPECT_EQ(out, base) << c;
    st.texture_pool = reinterpret_cast<texture_pool_host *>(pool);
    st.textures[NVN_STAGE_FRAGMENT][2] = 0x300005;
    st.textures[NVN_STAGE_FRAGMENT][0] = 0x7;
  }
  free(base->fs);
}

TEST_F(Lookup, APipelineSkipsWhileBuildingAndAFailedOneUntilTheReset) {
  program_host p = two_stage(0xC000000, 0xC000800);
  program_rec *prog = ready(&p);
  const pass_formats pass = one_target();
  pipeline_rec *pipe = nullptr;
  const vertex_input_desc *vid = nullptr;
  EXPECT_EQ(pipeline_lookup(prog, 4, &pass, &pipe, &vid), SKIP_PIPELINE_BUILDING);
  // The record is handed out even with a skip. The key checks below and the waiting recorder rely
  // on that.
  ASSERT_NE(pipe, nullptr);
  ASSERT_NE(vid, nullptr);
  EXPECT_EQ(pipe->key.program, prog);
  // Primitive 4 becomes topology class 2 in the key; the variants case further down sees primitive
  // 3 become class 1.
  EXPECT_EQ(pipe->key.topology, 2);
  EXPECT_EQ(jobs(), 1u);
  pipeline_rec *again = nullptr;
  EXPECT_EQ(pipeline_lookup(prog, 4, &pass, &again, &vid), SKIP_PIPELINE_BUILDING);
  EXPECT_EQ(again, pipe);
  EXPECT_EQ(jobs(), 1u) << "one build per key";
  EXPECT_EQ(prof_pipe_memo, kMemo ? 1u : 0u);
  // The recorder that waits for pipelines draws it while it builds.
  g_wait_pipes = true;
  // The state is still building here, as run_jobs() has not been called; -1 comes from the waiting
  // flag alone.
  EXPECT_EQ(pipeline_lookup(prog, 4, &pass, &again, &vid), -1);
  g_wait_pipes = false;
  run_jobs();
  ASSERT_EQ(T.builds.size(), 1u);
  EXPECT_EQ(T.builds[0], pipe);
  complete(&pipe->state, REC_READY);
  EXPECT_EQ(pipeline_lookup(prog, 4, &pass, &again, &vid), -1);
  EXPECT_EQ(again, pipe);
  // Lines are another topology class: another pipeline, which fails.
  pipeline_rec *lines = nullptr;
  EXPECT_EQ(pipeline_lookup(prog, 1, &pass, &lines, &vid), SKIP_PIPELINE_BUILDING);
  EXPECT_NE(lines, pipe);
  // Published without running the job, since the lookup goes by the state and not by whether the
  // build ran.
  complete(&lines->state, REC_FAILED);
  for (int i = 0; i < 2; i++) EXPECT_EQ(pipeline_lookup(prog, 1, &pass, &lines, &vid), SKIP_PIPELINE_FAILED);
  g_wait_pipes = true;
  EXPECT_EQ(pipeline_lookup(prog, 1, &pass, &lines, &vid), SKIP_PIPELINE_FAILED) << "waiting never helps a failed one";
  g_wait_pipes = false;
  EXPECT_EQ(pipeline_lookup(prog, 4, &pass, &again, &vid), -1);
  // After the reset: both memos miss, a new program and a new pipeline.
  lookup_tables_clear();
  // Taken after the reset so that the checks below count just the lookups that follow: the program
  // misses once and then hits once, while the pipeline is asked for once and misses.
  const uint64_t prog_hits = prof_prog_memo, pipe_hits = prof_pipe_memo;
  program_rec *out;
  EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_BUILDING);
  program_rec *prog2 = translation(translations() - 1);
  EXPECT_NE(prog2, prog);
  complete(&prog2->state, REC_READY);
  ASSERT_EQ(program_lookup(&out), -1);
  // Same program pointer, primitive and pass as the failed pipeline, so a building result shows
  // that the failed record is gone and not that the key differs.
  EXPECT_EQ(pipeline_lookup(prog, 1, &pass, &lines, &vid), SKIP_PIPELINE_BUILDING) << "the failed one is forgotten";
  EXPECT_EQ(prof_prog_memo, prog_hits + (kMemo ? 1 : 0)) << "only the repeated lookup hits";
  EXPECT_EQ(prof_pipe_memo, pipe_hits);
}

TEST_F(Lookup, ThePipelineMemoComparesEverythingTheKeyHolds) {
  program_host p = two_stage(0xD000000, 0xD000800);
  program_rec *prog = ready(&p);
  pass_formats pass = one_target();
  st.attrib_count = 2;
  st.attribs[0] = 0x2C, st.attribs[1] = 0x2A25;
  st.stream_count = 1;
  st.streams[0][0] = 20;
  st.colour_count = 1;
  // Static, so the change functions below can alter it without capturing it; a lambda that
  // captures would not convert to the plain function pointer in the table.
  static texture_host t = [] {
    texture_host x{};
    x.format = 37;
    return x;
  }();
  t.format = 37;  // as an earlier run of the case in this process left it changed
  st.colour[0] = &t;
  pipeline_rec *pipe;
  const vertex_input_desc *vid;
  // Fills the memo, so the first row, which changes nothing, can already hit. This is also the 1
  // in the prof_key_draws check at the end.
  pipeline_lookup(prog, 4, &pass, &pipe, &vid);
  // The changes pile up: each row is compared with the state the previous row left, not with the
  // start. Values past a count must not cause a miss, yet the blend state of target 7 must,
  // although one colour target is bound.
  struct change {
    const char *name;
    void (*apply)(pass_formats &);
    bool hit;
  } changes[] = {
      {"nothing", [](pass_formats &) {}, true},
      {"an attribute past the count", [](pass_formats &) { st.attribs[5] = 99; }, true},
      {"a stream past the count", [](pass_formats &) { st.streams[3][1] = 2; }, true},
      {"a pass colour past the count", [](pass_formats &q) { q.colour[3] = 44; }, true},
      {"an attribute", [](pass_formats &) { st.attribs[1] = 0x2A26; }, false},
      {"a stream divisor", [](pass_formats &) { st.streams[0][1] = 1; }, false},
      {"the blend state of target 7", [](pass_formats &) { st.blend[7][5] = 4; }, false},
      {"the channel mask", [](pass_formats &) { st.channel_mask = 0xFFFFFFF7; }, false},
      {"the blend enable bits", [](pass_formats &) { st.colour_state[0] = 1; }, false},
      {"alpha to coverage", [](pass_formats &) { st.multisample[12] = 1; }, false},
      {"line polygons", [](pass_formats &) { st.polygon[2] = 1; }, false},
      {"a colour target's format", [](pass_formats &) { t.format = 38; }, false},
      {"the pass depth format", [](pass_formats &q) { q.depth = VK_FORMAT_D32_SFLOAT; }, false},
      {"the pass samples", [](pass_formats &q) { q.samples = 4; }, false},
      {"the pass colour format", [](pass_formats &q) { q.colour[0] = VK_FORMAT_B8G8R8A8_UNORM; }, false},
  };
  for (const change &c : changes) {
    SCOPED_TRACE(c.name);
    const uint64_t before = prof_pipe_memo;
    c.apply(pass);
    pipeline_lookup(prog, 4, &pass, &pipe, &vid);
    EXPECT_EQ(prof_pipe_memo - before, kMemo && c.hit ? 1u : 0u);
    // And the same again always hits.
    pipeline_lookup(prog, 4, &pass, &pipe, &vid);
    // Two lookups per row: an ignored change gives hits 1 and 2, a real one gives a miss and then
    // 1, which shows that the miss refilled the memo.
    EXPECT_EQ(prof_pipe_memo - before, kMemo ? (c.hit ? 2u : 1u) : 0u);
  }
  // Counts lookups whether or not they hit: 15 rows of two plus the first one make 31, in the
  // program without memos too.
  EXPECT_EQ(prof_key_draws, 1u + 2 * (sizeof changes / sizeof changes[0]));
}

// A full table is told once in a process: the case runs in a process of its
// own.
TEST_F(Lookup, AFullTableEndsInASkipNotAHang) {
  testsupport::in_own_process([&] {
    program_rec *out;
    // Sized once, so the elements do not move while st.program points at one of them. The extra
    // entry is the one that no longer fits.
    std::vector<program_host> progs(PROG_TAB + 1);
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < progs.size(); i++) {
      progs[i] = two_stage(0x10000000 + 0x100 * i, 0x20000000);
      st.program = &progs[i];
      const int32_t gen = key_gen;
      EXPECT_EQ(program_lookup(&out), SKIP_PROGRAM_BUILDING) << i;
      // The first 4096 programs must fit without a reset, so the generation stays put; the check
      // leaves out the last one, whose insertion clears the tables.
      if (i < PROG_TAB) EXPECT_EQ(key_gen, gen) << i;
    }
    std::string log = vk_lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(log,
              "[vk] the program table is full (4096 entries): both lookup tables are cleared and their records made "
              "again\n");
    EXPECT_EQ(table_entries(), 1u) << "the cleared table holds the new record";
    EXPECT_EQ(translations(), PROG_TAB + 1);

    // The pipeline table: 8192 pipelines of one program, by pass format.
    lookup_tables_clear();
    program_host p = two_stage(0x30000000, 0x30000800);
    program_rec *prog = ready(&p);
    testing::internal::CaptureStderr();
    pipeline_rec *pipe;
    const vertex_input_desc *vid;
    for (uint32_t i = 0; i <= PIPE_TAB; i++) {
      // The format is just a number that makes each key different, counting up from 1000. No
      // Vulkan pipeline is made from it, as the double only lists builds.
      const pass_formats pass = one_target(1000 + i);
      EXPECT_EQ(pipeline_lookup(prog, 4, &pass, &pipe, &vid), SKIP_PIPELINE_BUILDING) << i;
    }
    log = vk_lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(log,
              "[vk] the pipeline table is full (8192 entries): both lookup tables are cleared and their records made "
              "again\n");
    size_t pipes = 0;
    for (const pipe_slot &s : pipe_tab) pipes += s.key != 0;
    EXPECT_EQ(pipes, 1u);
    // One job for each of the 8193 lookups: the overflow neither lost a build nor queued one
    // twice.
    EXPECT_EQ(jobs(), PIPE_TAB + 1);
  });
}

TEST_F(Lookup, PreparedProgramsAndPipelinesAreTakenAsTheyAre) {
  // Stage code with embedded constants, so the stages have code hashes.
  static uint8_t vs_code[0x80], fs_code[0x80];
  // The two stages get different bytes, 0x00 to 0x7F and 0x80 to 0xFF, so their hashes come from
  // different content. The first 0x40 bytes are code and the rest constants.
  for (int i = 0; i < 0x80; i++) vs_code[i] = uint8_t(i), fs_code[i] = uint8_t(0x80 + i);
  program_host p = two_stage(reinterpret_cast<uint64_t>(vs_code), reinterpret_cast<uint64_t>(fs_code));
  p.stages[NVN_STAGE_VERTEX].const_offset = 0x40, p.stages[NVN_STAGE_VERTEX].const_size = 0x40;
  p.stages[NVN_STAGE_FRAGMENT].const_offset = 0x40, p.stages[NVN_STAGE_FRAGMENT].const_size = 0x40;
  st.program = &p;
  shader_key vk, fk;
  // The keys come from the bound state, so the content key worked out here equals the one the
  // lookup will ask for, as long as the state is not changed in between.
  draw_shader_keys(&vk, &fk);
  const uint64_t content = prog_content_key(shader_stage_hash(&p.stages[0]), shader_stage_hash(&p.stages[1]), &vk, &fk);
  ASSERT_NE(content, 0u);
  program_rec prepared{};
  prepared.state = REC_READY;
  // The first entry has a neighbouring key and no record, so the lookup has to find the second.
  // The capacity counts both entries, the count just the filled one.
  g_prep_progs_v = {{content + 1, nullptr}, {content, &prepared}};
  prep_progs = g_prep_progs_v.data();
  prep_progs_cap = 2;
  prep_progs_n = 1;
  program_rec *out;
  EXPECT_EQ(program_lookup(&out), -1);
  EXPECT_EQ(out, &prepared);
  EXPECT_EQ(translations(), 0u) << "a prepared program is not translated again";
  // A pipeline built earlier for it, offered by preparation.
  const pass_formats pass = one_target();
  pipeline_rec *pipe;
  const vertex_input_desc *vid;
  EXPECT_EQ(pipeline_lookup(&prepared, 4, &pass, &pipe, &vid), SKIP_PIPELINE_BUILDING);
  pipeline_rec ready_pipe{};
  // The lookup above was needed for its key: copying it gives a prepared pipeline that matches
  // this draw exactly. The other offer is equally ready but differs in the sample count.
  ready_pipe.key = pipe->key;
  ready_pipe.state = REC_READY;
  pipeline_rec other = ready_pipe;
  other.key.samples = 4;
  for (pipeline_rec *offer : {&other, &ready_pipe}) {
    lookup_tables_clear();
    // With the key ~0 the double returns the offer whatever hash is asked for, as a hash collision
    // would. The lookup therefore has to compare the whole key before it takes the record.
    g_prep_pipes_v = {{~0ull, offer}};
    prep_pipes = g_prep_pipes_v.data();
    prep_pipes_cap = 1;
    prep_pipes_n = 1;
    EXPECT_EQ(program_lookup(&out), -1);
    const size_t queued = jobs();
    const int got = pipeline_lookup(out, 4, &pass, &pipe, &vid);
    if (offer == &other) {
      EXPECT_EQ(got, SKIP_PIPELINE_BUILDING) << "a prepared key that differs is not used";
      EXPECT_EQ(jobs(), queued + 1);
    } else {
      EXPECT_EQ(got, -1);
      EXPECT_EQ(pipe, &ready_pipe);
      EXPECT_EQ(jobs(), queued);
    }
  }
  // The prepared records live on this case's stack, so they are no longer offered once it ends.
  prep_progs_n = prep_pipes_n = 0;
}

// Start-up preparation fills its tables on its own thread while the game's
// first draws look up their programs and pipelines: every read of the
// tables, their counts included, holds the lock (ThreadSanitizer watches).
TEST_F(Lookup, DrawsLookingUpWhilePreparationFillsItsTablesShareNoUnlockedCount) {
  static uint8_t vs_code[0x80], fs_code[0x80];
  for (int i = 0; i < 0x80; i++) vs_code[i] = uint8_t(i), fs_code[i] = uint8_t(0x80 + i);
  program_host p = two_stage(reinterpret_cast<uint64_t>(vs_code), reinterpret_cast<uint64_t>(fs_code));
  p.stages[NVN_STAGE_VERTEX].const_offset = 0x40, p.stages[NVN_STAGE_VERTEX].const_size = 0x40;
  p.stages[NVN_STAGE_FRAGMENT].const_offset = 0x40, p.stages[NVN_STAGE_FRAGMENT].const_size = 0x40;
  st.program = &p;
  std::atomic<bool> stop{false};
  std::thread preparation([&] {
    // What storing a prepared record does to the counts (the tables stay
    // empty: nothing is found).
    for (int i = 0; i < 2000 && !stop.load(); i++) {
      // Both counts change under one hold of the lock, the same lock the lookup must take to read
      // them. The yield after the unlock gives the drawing thread a chance to run in between.
      pthread_mutex_lock(&prep_lock);
      prep_progs_n++;
      prep_pipes_n++;
      pthread_mutex_unlock(&prep_lock);
      std::this_thread::yield();
    }
  });
  const pass_formats pass = one_target();
  for (int i = 0; i < 100; i++) {
    lookup_tables_clear();  // every lookup misses and asks preparation
    // ready() also checks that each round makes exactly one new translation, so the rising counts
    // must not make the lookup believe that a prepared program exists.
    program_rec *prog = ready(&p);
    pipeline_rec *pipe;
    const vertex_input_desc *vid;
    pipeline_lookup(prog, 4, &pass, &pipe, &vid);
  }
  // Ends the thread early if the draws finish first. The join must come before this function
  // returns, as the thread uses the local stop flag by reference.
  stop = true;
  preparation.join();
  pthread_mutex_lock(&prep_lock);
  prep_progs_n = prep_pipes_n = 0;
  pthread_mutex_unlock(&prep_lock);
}

TEST_F(Lookup, NewPipelinesOfTwoStageProgramsAreRecordedAsVariants) {
  T.recording = true;
  program_host p = two_stage(0xE000000, 0xE000800);
  program_rec *prog = ready(&p);
  const pass_formats pass = one_target();
  pipeline_rec *pipe;
  const vertex_input_desc *vid;
  pipeline_lookup(prog, 3, &pass, &pipe, &vid);
  pipeline_lookup(prog, 3, &pass, &pipe, &vid);
  // Two lookups of one key give one note, as the second finds the pipeline the first one made.
  ASSERT_EQ(T.noted.size(), 1u) << "one record per new pipeline";
  EXPECT_EQ(T.noted[0].kind, 'G');
  EXPECT_EQ(T.noted[0].topology, 1);
  program_host v = two_stage(0xE100000, 0);
  v.stage_mask = 1;
  program_rec *vo = ready(&v);
  // This is a new pipeline as well, so the unchanged count comes from the program having no
  // fragment stage and not from a repeated key.
  pipeline_lookup(vo, 4, &pass, &pipe, &vid);
  EXPECT_EQ(T.noted.size(), 1u) << "vertex-only programs are not recorded";
}

#ifdef EXEC_NO_MEMO
TEST_F(Lookup, APipelineMissLogsTheClosestPreparedOne) {
  // These stages have no embedded constants and so no code hashes, which is why the expected log
  // shows zeros for the pipeline and both shaders.
  program_host p = two_stage(0xF000000, 0xF000800);
  program_rec *prog = ready(&p);
  const pass_formats pass = one_target();
  pipeline_rec *pipe;
  const vertex_input_desc *vid;
  testing::internal::CaptureStderr();
  pipeline_lookup(prog, 4, &pass, &pipe, &vid);
  pipeline_lookup(prog, 4, &pass, &pipe, &vid);
  const std::string log = testing::internal::GetCapturedStderr();
  // The first-visit line comes first; the draw's record is its whole line.
  EXPECT_NE(log.find("pipeline 0000000000000000\n[prepcheck] 0000000000000000 0000000000000000: program not prepared "
                     "(0 prepared with these shaders), 0 prepared pipelines, closest differs (prepared/draw) in: "
                     "(none)\n[prepcheck]   draw: G vs=0000000000000000 fs=0000000000000000 f=3 a= s= c= d=0 n=1 m=0 "
                     "b=0 B= k=0 t=2 p=1\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[prepcheck]", log.rfind("p=1\n")), std::string::npos) << "the second lookup hits: " << log;
}
#endif

}  // namespace
