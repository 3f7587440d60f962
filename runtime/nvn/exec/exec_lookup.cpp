/*
 * Finds the program and pipeline records a draw needs, or a code saying why the draw is skipped.
 * The program comes first, from shader keys read out of the execution state; the pipeline lookup
 * then adds the pass formats and fixed-function state. Both try a memo of the last inputs, then a
 * hash table, then records prepared ahead, and at last make a new one, which enters the table
 * while it may still be building. Clearing the tables raises a generation number that turns both
 * kinds of memo stale.
 */
#include "nvn/exec/exec_lookup.h"

#include <cstdlib>
#include <cstring>

#include "nvn/shader/prep_table.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/shader/shader_rec_keys.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/exec_variant.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_pools.h"
#include "nvn/vulkan/device/vk_backend_info.h"
#include "nvn/records/program_records.h"
#include "nvn/records/texture_records.h"
#include "nvn/shader/shader_hash.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(llog, "[vk] ");

// Open-addressed tables keyed by a 64-bit hash, where key 0 marks an empty slot. They hold
// pointers only; clearing them frees no record.
prog_slot prog_tab[PROG_TAB];
pipe_slot pipe_tab[PIPE_TAB];
// Goes up at each clear of the tables. A memo made under an older value no longer matches, so
// memos need not be found and reset one by one.
int32_t key_gen = 0;
// Goes up each time a vertex input description is rewritten, even if the pointer handed out is the
// same.
uint32_t vid_gen = 0;

namespace {

// The host is out of memory: the fatal path, as for the NVN objects' records.
[[noreturn]] void out_of_memory(const char *what, uint64_t bytes) {
  rt_fatal_msg("out of memory for %s (%llu bytes)\n", what, static_cast<unsigned long long>(bytes));
  rt_fatal_trace();
}

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull, kFnvPrime = 0x100000001b3ull;

// FNV-1a. Passing the former result as h chains several pieces into one hash, so the order of the
// pieces matters.
inline uint64_t fnv(uint64_t h, const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// Equal bytes, compared a word at a time: the memos compare the same few
// dozen bytes on every draw, and a call to memcmp costs more than the work.
template <size_t N>
inline bool same(const void *a, const void *b) {
  static_assert(N % 4 == 0, "whole 32-bit words");
  uint64_t d = 0;
  const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  size_t i = 0;
  for (; i + 8 <= N; i += 8) {
    uint64_t u, v;
    memcpy(&u, x + i, 8);
    memcpy(&v, y + i, 8);
    d |= u ^ v;
  }
  if (i < N) {
    uint32_t u, v;
    memcpy(&u, x + i, 4);
    memcpy(&v, y + i, 4);
    d |= u ^ v;
  }
  return d == 0;
}
inline bool same_words(const uint32_t *a, const uint32_t *b, size_t n) {
  uint32_t d = 0;
  for (size_t i = 0; i < n; i++) d |= a[i] ^ b[i];
  return d == 0;
}

// Read once, at the first call; any non-empty value of the variable turns both memos off.
int memo_on(void) {
  static const int on = [] {
    const char *e = getenv("CORVHOST_VK_NO_KEY_MEMO");
    return e && *e ? 0 : 1;
  }();
  return on;
}

// The program memo: the last lookup's inputs and result.
struct program_memo {
  uint64_t vs, fs, gs;
  shader_key vkey;
  uint8_t target_class[8];
  uint64_t tex_uint, tex_sint;
  int32_t key_gen;
  program_rec *rec;
} g_memo;

// Both tables grow only until a reset; one that has filled up is cleared as
// the reset clears it, so a probe always ends.
void table_full(const char *which, int size, bool &logged) {
  // The message appears once per table, but the clear happens each time. Slot numbers found
  // earlier mean nothing afterwards, so the callers probe again.
  if (!logged)
    llog("the %s table is full (%d entries): both lookup tables are cleared and their records made again\n", which,
         size);
  logged = true;
  lookup_tables_clear();
}
bool g_prog_full_logged = false, g_pipe_full_logged = false;

// The slot holding `key`, or the empty slot where it goes; -1 when the
// table holds neither.
template <class slot_t, int N>
int probe(slot_t (&tab)[N], uint64_t key, uint32_t start) {
  // The mask needs N to be a power of two. The scan wraps past the end: with N = 8 and start 6 it
  // visits 6, 7, 0, 1 and so on, each slot at most once. Stopping at the first empty slot is right
  // only as long as entries are not removed singly.
  uint32_t i = start & (N - 1);
  for (int n = 0; n < N; n++, i = (i + 1) & (N - 1))
    if (tab[i].key == key || tab[i].key == 0) return int(i);
  return -1;
}

uint32_t prog_start(uint64_t key) { return uint32_t((key >> 31) ^ key) & (PROG_TAB - 1); }
uint32_t pipe_start(uint64_t key) { return uint32_t((key >> 29) ^ key) & (PIPE_TAB - 1); }

// Gives a valid index even for a full table: the table is cleared, and the second probe stops at
// an empty slot.
int prog_slot_for(uint64_t key) {
  int s = probe(prog_tab, key, prog_start(key));
  if (s < 0) {
    table_full("program", PROG_TAB, g_prog_full_logged);
    s = probe(prog_tab, key, prog_start(key));
  }
  return s;
}

int pipe_slot_for(uint64_t key) {
  int s = probe(pipe_tab, key, pipe_start(key));
  if (s < 0) {
    table_full("pipeline", PIPE_TAB, g_pipe_full_logged);
    s = probe(pipe_tab, key, pipe_start(key));
  }
  return s;
}

// Stages enter by their code address, not their contents, which is why get_program also checks the
// code behind a matching record. Of the fragment key only the target classes and integer-texture
// masks are hashed; the flags draw_shader_keys sets in it are the same in the vertex key.
uint64_t program_key(const program_host *p, bool gs, const shader_key *vk, const shader_key *fk) {
  uint64_t h = fnv(kFnvBasis, &p->stages[NVN_STAGE_VERTEX].code, 8);
  h = fnv(h, &p->stages[NVN_STAGE_FRAGMENT].code, 8);
  if (gs) h = fnv(h, &p->stages[NVN_STAGE_GEOMETRY].code, 8);
  h = fnv(h, vk, sizeof *vk);
  h = fnv(h, fk->target_class, 8);
  h = (h ^ fk->tex_uint) * kFnvPrime;
  h = (h ^ fk->tex_sint) * kFnvPrime;
  // 0 marks an empty slot, so a hash of 0 becomes 1.
  return h ? h : 1;
}

void stage_limits(const program_stage &s, uint64_t *code, uint64_t *limit, uint32_t *csize) {
  *code = s.code;
  *limit = s.const_offset ? s.const_offset : 0x10000;
  *csize = s.const_size;
}

// Value classes of colour targets by NVN format - 3, for formats 3..62.
struct target_classes {
  uint8_t c[60];
  constexpr target_classes() : c() {
    // The index is format - 3, so format 3 fills c[0] and format 62 the last entry, c[59]; formats
    // in neither list keep class 0.
    for (int f : {3, 8, 11, 15, 20, 23, 39, 44, 47, 62}) c[f - 3] = MAXWELL_CLASS_UINT;
    for (int f : {4, 9, 12, 16, 21, 24, 40, 45, 48}) c[f - 3] = MAXWELL_CLASS_SINT;
  }
};
constexpr target_classes kTargetClasses;

// The draw's fixed-function state as the key filler reads it.
struct draw_summary {
  uint32_t target_format[8];
  pipe_inputs in;
  int32_t attr_count, stream_count;
};

// The summary holds pointers into the execution state and, for color_nvn, into *s itself. It must
// not be copied, and it describes the draw only while the state stays unchanged. Attribute and
// stream counts are held to 0..16, as they later bound the memo's comparisons.
void summarise(uint32_t mode, draw_summary *s) {
  for (int i = 0; i < 8; i++) s->target_format[i] = st.colour[i] ? st.colour[i]->format : 0;
  s->attr_count = st.attrib_count < 0 ? 0 : st.attrib_count > 16 ? 16 : st.attrib_count;
  s->stream_count = st.stream_count < 0 ? 0 : st.stream_count > 16 ? 16 : st.stream_count;
  s->in.attrs = st.attribs;
  s->in.nattrs = s->attr_count;
  s->in.streams = reinterpret_cast<const pipe_stream *>(st.streams);
  s->in.nstreams = s->stream_count;
  s->in.color_nvn = s->target_format;
  s->in.write_mask = st.channel_mask;
  s->in.blend_mask = st.colour_state[0];
  s->in.blend = st.blend;
  s->in.alpha_to_coverage = st.multisample[12] ? 1 : 0;
  s->in.topology = shader_topo_class(mode);
  s->in.polygon_fill = st.polygon[2] != 1;
}

// Of the attribute, stream and pass-colour arrays only the entries in use are compared: 2
// attributes and 1 stream mean two attribute words and two stream words, so leftovers beyond the
// counts cause no miss.
bool memo_matches(const pipe_key_memo &m, const draw_summary &s, const pass_formats &pass) {
  if (!m.rec || m.key_gen != key_gen || m.ncolour != int32_t(pass.ncolour) || m.samples != int32_t(pass.samples) ||
      m.pass_depth != pass.depth || m.pass_stencil != pass.stencil || m.attr_count != s.attr_count ||
      m.stream_count != s.stream_count || m.channel_mask != s.in.write_mask || m.colour_state != s.in.blend_mask ||
      m.alpha_to_coverage != s.in.alpha_to_coverage || m.topology != s.in.topology || m.not_line != s.in.polygon_fill)
    return false;
  const uint32_t nc = pass.ncolour < 8 ? pass.ncolour : 8;
  return same_words(m.pass_colour, pass.colour, nc) && same<sizeof m.target_format>(m.target_format, s.target_format) &&
         same_words(m.attrs, st.attribs, size_t(s.attr_count)) &&
         same_words(&m.streams[0][0], &st.streams[0][0], 2 * size_t(s.stream_count)) && same<64>(m.blend, st.blend);
}

// Copies each input that memo_matches reads; an input added to the pipeline key must be added to
// both, or a draw could get the pipeline of another state. The vertex description is already in
// the memo, written by pipe_key_fill.
void memo_store(pipe_key_memo &m, const draw_summary &s, const pass_formats &pass, pipeline_rec *rec) {
  m.key_gen = key_gen;
  m.ncolour = int32_t(pass.ncolour);
  m.samples = int32_t(pass.samples);
  m.channel_mask = s.in.write_mask;
  m.attr_count = s.attr_count;
  m.stream_count = s.stream_count;
  memcpy(m.pass_colour, pass.colour, sizeof m.pass_colour);
  m.pass_depth = pass.depth;
  m.pass_stencil = pass.stencil;
  memcpy(m.attrs, st.attribs, sizeof m.attrs);
  memcpy(m.streams, st.streams, sizeof m.streams);
  memcpy(m.target_format, s.target_format, sizeof m.target_format);
  memcpy(m.blend, st.blend, sizeof m.blend);
  m.colour_state = s.in.blend_mask;
  m.alpha_to_coverage = s.in.alpha_to_coverage;
  m.topology = s.in.topology;
  m.not_line = s.in.polygon_fill;
  m.rec = rec;
}

vertex_input_desc g_vid;  // the description when the memo is off

}  // namespace

uint8_t value_class_target(uint32_t f) { return f >= 3 && f <= 62 ? kTargetClasses.c[f - 3] : 0; }

void draw_shader_keys(shader_key *vk, shader_key *fk) {
  // The vertex key is hashed and compared as raw bytes, so padding and unused entries must be
  // zero, or equal keys would differ.
  memset(vk, 0, sizeof *vk);
  memset(fk, 0, sizeof *fk);
  const uint8_t lower_left = nvn_window_origin() == 0;
  vk->flip_y = fk->flip_y = lower_left;
  vk->glsl = fk->glsl = 1;
  vk->depth_fix = nvn_depth_mode() == 0;
  const int na = st.attrib_count < 0 ? 0 : st.attrib_count > 16 ? 16 : st.attrib_count;
  for (int i = 0; i < na; i++) vk->attr_class[i] = pipe_value_class(pipe_attr_format(st.attribs[i]));
  const int nc = st.colour_count < 0 ? 0 : st.colour_count > 8 ? 8 : st.colour_count;
  for (int i = 0; i < nc; i++) fk->target_class[i] = st.colour[i] ? value_class_target(st.colour[i]->format) : 0;
}

program_rec *get_program(const program_host *p, const shader_key *vk, const shader_key *fk) {
  const program_stage *stages = p->stages;
  const bool use_memo = memo_on();
  // The memo serves only programs with both a vertex and a fragment stage.
  if (use_memo && g_memo.rec && g_memo.key_gen == key_gen && (p->stage_mask & 3) == 3 &&
      g_memo.vs == stages[NVN_STAGE_VERTEX].code && g_memo.fs == stages[NVN_STAGE_FRAGMENT].code &&
      g_memo.gs == stages[NVN_STAGE_GEOMETRY].code && same<sizeof(shader_key)>(&g_memo.vkey, vk) &&
      same<8>(g_memo.target_class, fk->target_class) && g_memo.tex_uint == fk->tex_uint &&
      g_memo.tex_sint == fk->tex_sint) {
    prof_prog_memo++;
    if (!prog_fp_check(g_memo.rec, p)) return g_memo.rec;
    // The code under these addresses changed: the table lookup below finds
    // the stale record and makes a new one.
    g_memo.rec = nullptr;
  }
  const uint32_t mask = p->stage_mask;
  if (!(mask & 1)) return nullptr;
  // Stage bit 1 is vertex, 2 fragment, 4 geometry. A vertex stage alone is allowed, and anything
  // more needs a fragment stage: masks 1, 3 and 7 pass, 5 gives null.
  const bool vertex_only = (mask & 0x3F) == 1;
  if (!vertex_only && !(mask & 2)) return nullptr;
  const bool gs = mask & 4;
  if (gs && !g_vk.geometry) {
    RT_LOG_ONCE(llog, "a program with a geometry shader: its draws are skipped (the GPU has no geometryShader)\n");
    return nullptr;
  }
  const uint64_t key = program_key(p, gs, vk, fk);
  int slot = prog_slot_for(key);
  program_rec *rec = nullptr;
  if (prog_tab[slot].key == key) {
    rec = prog_tab[slot].rec;
    // The game loaded other code at the addresses this program was
    // translated from: translate the new code. The stale record stays
    // allocated, as pipelines and recorded draws may still name it.
    if (prog_fp_check(rec, p)) rec = nullptr;
  }
  if (!rec) {
    // Prepared programs are found by a key made from shader contents, not from addresses. Only
    // programs of a vertex and a fragment stage are looked for there.
    if (!gs && !vertex_only) {
      const uint64_t vsh = shader_stage_hash(&stages[NVN_STAGE_VERTEX]);
      const uint64_t fsh = shader_stage_hash(&stages[NVN_STAGE_FRAGMENT]);
      const uint64_t content = prog_content_key(vsh, fsh, vk, fk);
      if (vsh && fsh) {
        // Preparation fills the table on its own thread: its count too is
        // read under the lock.
        pthread_mutex_lock(&prep_lock);
        if (prep_progs_n) rec = static_cast<program_rec *>(prep_get(prep_progs, prep_progs_cap, content));
        pthread_mutex_unlock(&prep_lock);
      }
      if (rec) {
        prog_tab[slot].key = key;
        prog_tab[slot].rec = rec;
        prog_fp_check(rec, p);
      } else {
        shader_first_visit("program", vsh, fsh, content);
      }
    }
    if (!rec) {
      rec = program_rec_new();
      shader_fp *const fps[3] = {&rec->vs_fp, &rec->fs_fp, &rec->gs_fp};
      static const char *const names[3] = {"vs", "fs", "gs"};
      for (int s = 0; s < 3; s++)
        if (mask >> s & 1) shader_fp_check(fps[s], &stages[s], names[s]);
      // Entered before the translation starts: later draws find this record, see its state and
      // start no second translation.
      prog_tab[slot].key = key;
      prog_tab[slot].rec = rec;
      stage_limits(stages[NVN_STAGE_VERTEX], &rec->vs_code, &rec->vs_limit, &rec->vs_const_size);
      stage_limits(stages[NVN_STAGE_FRAGMENT], &rec->fs_code, &rec->fs_limit, &rec->fs_const_size);
      rec->vkey = *vk;
      rec->fkey = *fk;
      rec->vertex_only = vertex_only;
      if (gs) {
        stage_limits(stages[NVN_STAGE_GEOMETRY], &rec->gs_code, &rec->gs_limit, &rec->gs_const_size);
        // The geometry stage takes over the depth-mode and window-origin
        // transforms from the vertex stage.
        rec->gkey = *vk;
        // gkey was copied from the vertex key before these are cleared, so the flags live on there
        // alone.
        rec->vkey.depth_fix = rec->vkey.flip_y = rec->vkey.flip_x = 0;
      }
      // With sync_shaders the translation is done before the return; otherwise the caller may get
      // a record that is still building and must read its state.
      if (sync_shaders())
        translate_program(rec);
      else
        run_translate(translate_program, rec);
    }
  }
  if (use_memo) {
    g_memo.vs = stages[NVN_STAGE_VERTEX].code;
    g_memo.fs = stages[NVN_STAGE_FRAGMENT].code;
    g_memo.gs = stages[NVN_STAGE_GEOMETRY].code;
    g_memo.vkey = *vk;
    memcpy(g_memo.target_class, fk->target_class, 8);
    g_memo.tex_uint = fk->tex_uint;
    g_memo.tex_sint = fk->tex_sint;
    g_memo.key_gen = key_gen;
    g_memo.rec = rec;
  }
  return rec;
}

void int_tex_masks(const program_rec *program, uint64_t *um, uint64_t *sm) {
  *um = *sm = 0;
  const maxwell_result *fs = program ? program->fs : nullptr;
  if (!fs || !st.texture_pool) return;
  // The masks have 64 bits, one per entry of the program's texture list, not per bound slot.
  const int n = fs->tex_count < 0 ? 0 : fs->tex_count > 64 ? 64 : fs->tex_count;
  for (int i = 0; i < n; i++) {
    const maxwell_tex_slot &b = fs->tex[i];
    const uint32_t o = b.handle_offset;
    if (o < 25 || o > 287 || b.shadow || b.image) continue;
    // Offsets from 32 up step by 8 a slot: 32 gives slot 0, 48 slot 2, 287 slot 31; 25 to 31 also
    // fall to slot 0.
    const uint64_t handle = st.textures[NVN_STAGE_FRAGMENT][o < 32 ? 0 : (o - 32) / 8];
    uint32_t format = 0;
    // The low 20 bits of a handle index the texture pool. An unbound slot, or an entry whose
    // format cannot be had, leaves both bits clear, as a texture that is not integer does.
    if (!handle || !texture_pool_slot_format(st.texture_pool, uint32_t(handle & 0xFFFFF), &format)) continue;
    // The integer formats a texture can have are those of colour targets.
    const uint8_t c = value_class_target(format);
    if (c == MAXWELL_CLASS_UINT) *um |= 1ull << i;
    if (c == MAXWELL_CLASS_SINT) *sm |= 1ull << i;
  }
}

// Looks up twice when needed. The texture list is known only from a translated fragment stage, so
// the first lookup uses empty masks; if integer textures turn up, the second puts their masks in
// the fragment key and may find a variant that is still building, which skips the draw. Returns -1
// with *out set, or a skip code with *out null.
int program_lookup(program_rec **out) {
  *out = nullptr;
  if (!st.program) return SKIP_NO_PROGRAM;
  shader_key vk, fk;
  draw_shader_keys(&vk, &fk);
  program_rec *rec = get_program(st.program, &vk, &fk);
  if (!rec) return SKIP_PROGRAM_MISSING_STAGE;
  int32_t state = rec_state_load(&rec->state);
  if (state == REC_READY) {
    uint64_t um, sm;
    int_tex_masks(rec, &um, &sm);
    if (um || sm) {
      fk.tex_uint = um;
      fk.tex_sint = sm;
      rec = get_program(st.program, &vk, &fk);
      if (!rec) return SKIP_PROGRAM_MISSING_STAGE;
      state = rec_state_load(&rec->state);
    }
  }
  if (state == REC_FAILED) return SKIP_PROGRAM_FAILED;
  if (state != REC_READY) return SKIP_PROGRAM_BUILDING;
  *out = rec;
  return -1;
}

int pipeline_lookup(program_rec *program, uint32_t mode, const pass_formats *pass, pipeline_rec **out,
                    const vertex_input_desc **vid) {
  draw_summary s;
  summarise(mode, &s);
  prof_key_draws++;
  const bool use_memo = memo_on();
  pipe_key_memo *memo = nullptr;
  pipeline_rec *rec = nullptr;
  if (use_memo) {
    if (!program->key_memo) {
      // Each program keeps a memo of its last pipeline. Zeroed memory has a null rec, so the first
      // comparison fails.
      program->key_memo = calloc(1, sizeof(pipe_key_memo));
      if (!program->key_memo) out_of_memory("pipeline-key memo", sizeof(pipe_key_memo));
    }
    memo = static_cast<pipe_key_memo *>(program->key_memo);
    if (memo_matches(*memo, s, *pass)) {
      prof_pipe_memo++;
      rec = memo->rec;
    }
  }
  if (!rec) {
    pipeline_key key;
    // The description is written straight into the memo, so a later hit returns the one that
    // belongs to its pipeline. Without the memo it goes to g_vid, which the next lookup
    // overwrites.
    vertex_input_desc *desc = memo ? &memo->vid : &g_vid;
    pipe_key_fill(&key, program, &s.in, pass->colour, int32_t(pass->ncolour), pass->depth, pass->stencil,
                  pass->samples, desc);
    vid_gen++;
    const uint64_t hash = pipe_key_hash(&key);
    const int slot = pipe_slot_for(hash);
    if (pipe_tab[slot].key == hash) {
      rec = pipe_tab[slot].rec;
    } else {
      const bool two_stage = !program->gs_code && !program->vertex_only;
      if (shader_rec_recording() && two_stage) {
        shader_rec vr;
        rec_from_state(&vr, 0, mode);
        shader_rec_note(&vr);
      }
      {
        pthread_mutex_lock(&prep_lock);
        pipeline_rec *p =
            prep_pipes_n ? static_cast<pipeline_rec *>(prep_get(prep_pipes, prep_pipes_cap, hash)) : nullptr;
        pthread_mutex_unlock(&prep_lock);
        // Two keys may share a hash, so a prepared pipeline is taken only if its whole key is
        // equal.
        if (p && memcmp(&p->key, &key, sizeof key) == 0) rec = p;
      }
      if (!rec) {
        const uint64_t vsh = st.program ? shader_stage_hash(&st.program->stages[NVN_STAGE_VERTEX]) : 0;
        const uint64_t fsh = st.program ? shader_stage_hash(&st.program->stages[NVN_STAGE_FRAGMENT]) : 0;
        shader_first_visit("pipeline", vsh, fsh, hash);
        if (prep_check_on()) {
          shader_rec vr;
          rec_from_state(&vr, 0, mode);
          prep_check(&key, vsh, fsh, &vr);
        }
        rec = pipeline_rec_new(&key);
        run_job(build_pipeline, rec);
      }
      pipe_tab[slot].key = hash;
      pipe_tab[slot].rec = rec;
    }
    // Must follow each refill: pipe_key_fill has already replaced the memo's description, and the
    // stored inputs and record must agree with it before the next draw.
    if (memo) memo_store(*memo, s, *pass, rec);
  }
  *out = rec;
  *vid = memo ? &memo->vid : &g_vid;
  const int32_t state = rec_state_load(&rec->state);
  if (state == REC_READY) return -1;
  if (state == REC_FAILED) return SKIP_PIPELINE_FAILED;
  // When rec_wait_pipes is true the draw goes on with a pipeline that was not ready here, so -1
  // does not promise that *out is built.
  return rec_wait_pipes() ? -1 : SKIP_PIPELINE_BUILDING;
}

void lookup_tables_clear(void) {
  memset(prog_tab, 0, sizeof prog_tab);
  memset(pipe_tab, 0, sizeof pipe_tab);
  // Must go up with the clear, or a memo would go on handing out records the tables no longer
  // hold.
  key_gen++;
}
