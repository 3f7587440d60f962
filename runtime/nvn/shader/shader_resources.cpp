// Resource declarations of a translated program (see shader_resources.h).
#include "nvn/shader/shader_resources.h"

#include <cstdio>
#include <cstring>

namespace {

// The position is the bit number in `ctx->atomics`, and the name serves twice: as the GLSL
// function called and as the suffix of the generated GMATOM_ helper. Reordering the table changes
// which operation a bit selects.
const char *const kAtomicFns[6] = {"atomicAdd", "atomicMin", "atomicMax", "atomicAnd", "atomicOr", "atomicXor"};

// Two entries per texture type, plain then shadow, indexed by type * 2 + shadow. GLSL has no 3D
// shadow sampler, so both 3D entries are the same. An integer prefix is put in front of the name,
// as in "usampler2D".
const char *const kSamplerNames[14] = {
    "sampler1D",      "sampler1DShadow",      "sampler2D",        "sampler2DShadow",
    "sampler3D",      "sampler3D",            "samplerCube",      "samplerCubeShadow",
    "sampler2DArray", "sampler2DArrayShadow", "samplerCubeArray", "samplerCubeArrayShadow",
    "sampler1DArray", "sampler1DArrayShadow",
};

bool graphics_vf(const maxwell_ctx *ctx) {
  return ctx->stage == MAXWELL_STAGE_VS || ctx->stage == MAXWELL_STAGE_FS;
}

const char *class_vec4(uint8_t cls) { return cls == MAXWELL_CLASS_SINT ? "ivec4" : cls == MAXWELL_CLASS_UINT ? "uvec4" : "vec4"; }

void constant_buffers(maxwell_ctx *ctx, sp_buf *out, int set) {
  const maxwell_result *res = ctx->res;
  for (unsigned n = 0; n < MAXWELL_CBUFS; n++) {
    if (!(res->cb_mask & (1u << n))) continue;
    // Sizes are in vec4 units, and the largest of three wins: 256 bytes give 16, and 20 used slots
    // raise that to 20. A buffer in the dynamic mask gets at least 4096 entries (64 KiB), and any
    // other at least 1, since GLSL allows no array of size zero.
    uint32_t size = res->cb_bytes[n] / 16;
    if (ctx->cb_slots[n] > size) size = ctx->cb_slots[n];
    const uint32_t floor = (res->cb_dynamic_mask & (1u << n)) ? 4096 : 1;
    if (floor > size) size = floor;
    sp(out, "layout(std140, set = %d, binding = %d) uniform CB%d { uvec4 cb%d[%u]; };\n", set, n, n, n, size);
    ctx->uniform_blocks++;
  }
}

// Declares one storage buffer per chunk and helper functions that pick the chunk from a word
// index. The lazy form instead declares a table of addresses, so its declarations do not grow with
// the memory size.
void gmem_eager_chunks(maxwell_ctx *ctx, sp_buf *out, const char *ro, bool writes) {
  const uint32_t shift = maxwell_gmem_chunk_shift;
  const int set = shader_chunk_set(int(ctx->stage));
  const uint64_t chunk = 1ull << shift;
  // Rounded up, so a partly filled last chunk gets a buffer: with 256 MiB chunks, 600 MiB of
  // memory gives 3.
  const uint64_t chunks = (maxwell_gmem_size + chunk - 1) >> shift;
  // Helpers take word indices, not byte addresses, so the shift loses 2. For a chunk shift of 28,
  // e is 26 and m is 0x3ffffff: word 0x4000005 is word 5 of chunk 1.
  const uint32_t e = shift >= 2 ? shift - 2 : 0;
  const uint32_t m = uint32_t((1ull << e) - 1);
  for (uint64_t c = 0; c < chunks; c++)
    sp(out, "layout(std430, set = %d, binding = %llu) %sbuffer GMem%llu { uint w[]; } gmem%llu_;\n", set,
       static_cast<unsigned long long>(c), ro, static_cast<unsigned long long>(c), static_cast<unsigned long long>(c));
  // The chunks are separately named blocks that cannot be indexed, hence the chain of comparisons.
  // An index past the last chunk reads 0, and in the write helpers below it falls through without
  // effect.
  sp(out, "uint GMR_(uint i) { uint c = i >> %uu, o = i & 0x%xu;\n", e, m);
  for (uint64_t c = 0; c < chunks; c++)
    sp(out, "  if (c == %lluu) return gmem%llu_.w[o];\n", static_cast<unsigned long long>(c),
       static_cast<unsigned long long>(c));
  sp(out, "  return 0u; }\n#define GMR(i) GMR_(i)\n");
  // Without writes the blocks are declared readonly, and a helper that stores into them would not
  // compile.
  if (writes) {
    static const char *const names[3] = {"GMW_", "GMAND_", "GMOR_"};
    static const char *const stmts[3] = {"gmem%llu_.w[o] = v", "atomicAnd(gmem%llu_.w[o], v)",
                                         "atomicOr(gmem%llu_.w[o], v)"};
    for (int f = 0; f < 3; f++) {
      sp(out, "void %s(uint i, uint v) { uint c = i >> %uu, o = i & 0x%xu;\n", names[f], e, m);
      for (uint64_t c = 0; c < chunks; c++) {
        char stmt[64];
        // The statement is itself a format that takes the chunk number. The longest one needs 45
        // bytes even with a 20-digit number, so 64 are enough; check this when adding a longer
        // statement.
        snprintf(stmt, sizeof stmt, stmts[f], static_cast<unsigned long long>(c));
        sp(out, "  if (c == %lluu) { %s; return; }\n", static_cast<unsigned long long>(c), stmt);
      }
      sp(out, "}\n");
    }
    sp(out, "#define GMW(i, v) GMW_(i, v)\n#define GMAND(i, m) GMAND_(i, m)\n#define GMOR(i, m) GMOR_(i, m)\n");
  }
  for (int a = 0; a < 6; a++) {
    if (!(ctx->atomics & (1u << a))) continue;
    sp(out, "void GMATOM_%s(uint i, uint v) { uint c = i >> %uu, o = i & 0x%xu;\n", kAtomicFns[a], e, m);
    for (uint64_t c = 0; c < chunks; c++)
      sp(out, "  if (c == %lluu) { %s(gmem%llu_.w[o], v); return; }\n", static_cast<unsigned long long>(c),
         kAtomicFns[a], static_cast<unsigned long long>(c));
    sp(out, "}\n");
  }
}

// One generated accessor. The access text is used twice, once per direct window with the buffer
// name put in and once as it stands with the chunk pointer `p`, and it must end in a return so
// that a hit skips everything after it.
struct lazy_fn {
  const char *sig;
  const char *access;  // with "p." for the buffer
  const char *last;    // the last word the access touches
  const char *miss;
};

// `access` with every "p." replaced by `buffer` and a dot.
void with_buffer(sp_buf *out, const char *access, const char *buffer) {
  // "return p.w[o];" with "gdir0_" becomes "return gdir0_.w[o];". The search is plain text, so an
  // access must not contain any other word ending in 'p' before a dot.
  for (const char *s = access; *s;) {
    const char *p = strstr(s, "p.");
    if (!p) {
      sp(out, "%s", s);
      break;
    }
    sp(out, "%.*s%s.", int(p - s), s, buffer);
    s = p + 2;
  }
}

// Emits accessors that try up to three steps: the direct windows (vertex and fragment stages
// only), then the chunk table, whose entries carry a buffer address and a word limit, and finally
// gmiss with a zero result for reads. Writes that miss are dropped.
void gmem_lazy(maxwell_ctx *ctx, sp_buf *out, const char *ro, bool writes) {
  const uint32_t shift = maxwell_gmem_chunk_shift;
  const int set = shader_chunk_set(int(ctx->stage));
  const uint32_t e = shift >= 2 ? shift - 2 : 0;
  const uint32_t m = uint32_t((1ull << e) - 1);
  const bool windows = graphics_vf(ctx);
  sp(out, "layout(std140, set = %d, binding = %d) uniform GChunks { uvec4 gchunk[%d]; };\n", set,
     int(SHADER_BIND_GCHUNKS), int(SHADER_GCHUNK_ENTRIES));
  ctx->uniform_blocks++;
  sp(out, "layout(buffer_reference, std430, buffer_reference_align = 4) %sbuffer GW { uint w[]; };\n", ro);
  if (glsl_gmem_miss(ctx)) {
    sp(out, "layout(std430, set = %d, binding = %d) buffer GMiss { uint n[%d]; uint w[%d]; } gmiss_;\n", set,
       int(SHADER_BIND_GMISS), int(SHADER_GCHUNK_ENTRIES), int(SHADER_GCHUNK_ENTRIES));
    // `n` counts the misses of a chunk and `w` keeps the lowest missed word index. As atomicMin
    // can only lower a value, `w` has to start out high to record anything.
    sp(out, "void gmiss(uint c, uint i) { atomicAdd(gmiss_.n[c], 1u); atomicMin(gmiss_.w[c], i); }\n");
  } else {
    // The empty version keeps the accessors below the same whether or not misses are recorded.
    sp(out, "void gmiss(uint c, uint i) { }\n");
  }
  sp(out, "#define GMC(i) ((i) >> %uu)\n#define GMO(i) ((i) & 0x%xu)\n", e, m);
  if (windows) {
    sp(out, "layout(push_constant) uniform GDirect { uvec4 gd[%d]; };\n", int(SHADER_GDIR_WINDOWS));
    for (int k = 0; k < SHADER_GDIR_WINDOWS; k++)
      sp(out, "layout(std430, set = %d, binding = %d) %sbuffer GDir%d { uint w[]; } gdir%d_;\n", int(SHADER_SET_GDIR),
         int(SHADER_BIND_GDIR0) + k, ro, k, k);
  }
  static const lazy_fn fns[8] = {
      {"uint GMR1(uint i)", "return p.w[o];", "o", "return 0u;"},
      {"uvec2 GMR2(uint i)", "return uvec2(p.w[o], p.w[o + 1u]);", "o + 1u", "return uvec2(0u);"},
      {"uvec4 GMR4(uint i)", "return uvec4(p.w[o], p.w[o + 1u], p.w[o + 2u], p.w[o + 3u]);", "o + 3u",
       "return uvec4(0u);"},
      {"void GMW1(uint i, uint v)", "p.w[o] = v; return;", "o", ""},
      {"void GMW2(uint i, uvec2 v)", "p.w[o] = v.x; p.w[o + 1u] = v.y; return;", "o + 1u", ""},
      {"void GMW4(uint i, uvec4 v)", "p.w[o] = v.x; p.w[o + 1u] = v.y; p.w[o + 2u] = v.z; p.w[o + 3u] = v.w; return;",
       "o + 3u", ""},
      {"void GMAND1(uint i, uint v)", "atomicAnd(p.w[o], v); return;", "o", ""},
      {"void GMOR1(uint i, uint v)", "atomicOr(p.w[o], v); return;", "o", ""},
  };
  // The first three rows are the reads, so their order in the table matters: a program that does
  // not write gets just those.
  for (int f = 0; f < (writes ? 8 : 3); f++) {
    const lazy_fn &fn = fns[f];
    sp(out, "%s { uint o;", fn.sig);
    if (windows) {
      // gd[k].x is the first word of a window and .y its length. The subtraction is unsigned, so
      // an index below the start wraps to a huge offset and fails. With start 100 and length 50,
      // index 149 gives 49 and hits, 99 wraps and fails. Wide accesses need both tests because o +
      // 3u can itself wrap: index 99 would give 2 and pass on the second test alone.
      for (int k = 0; k < SHADER_GDIR_WINDOWS; k++) {
        char buffer[16];
        snprintf(buffer, sizeof buffer, "gdir%d_", k);
        // A wide access must end inside the window as well.
        if (strcmp(fn.last, "o") == 0)
          sp(out, " o = i - gd[%d].x; if (o < gd[%d].y) { ", k, k);
        else
          sp(out, " o = i - gd[%d].x; if (o < gd[%d].y && %s < gd[%d].y) { ", k, k, fn.last, k);
        with_buffer(out, fn.access, buffer);
        sp(out, " }");
      }
    }
    // e.x and e.y are the low and high halves of the address and e.z is the limit in words, so an
    // entry with e.z = 0 always misses. Checking the last word is enough as `o` is already masked.
    // With e.z = 1024, a GMR4 at offset 1022 ends at word 1025 and misses as a whole, with none of
    // its words read.
    sp(out,
       " uint c = GMC(i); o = GMO(i); uvec4 e = gchunk[c]; if (%s < e.z) { GW p = GW((uint64_t(e.y) << 32) | "
       "uint64_t(e.x)); %s } gmiss(c, i); %s }\n",
       fn.last, fn.access, fn.miss);
  }
  // Atomics touch a single word, so the offset test covers the whole access, and they return
  // nothing to the caller.
  for (int a = 0; a < 6; a++) {
    if (!(ctx->atomics & (1u << a))) continue;
    sp(out, "void GMATOM_%s(uint i, uint v) { uint o;", kAtomicFns[a]);
    if (windows)
      for (int k = 0; k < SHADER_GDIR_WINDOWS; k++)
        sp(out, " o = i - gd[%d].x; if (o < gd[%d].y) { %s(gdir%d_.w[o], v); return; }", k, k, kAtomicFns[a], k);
    sp(out,
       " uint c = GMC(i); o = GMO(i); uvec4 e = gchunk[c]; if (o < e.z) { GW p = GW((uint64_t(e.y) << 32) | "
       "uint64_t(e.x)); %s(p.w[o], v); return; } gmiss(c, i); }\n",
       kAtomicFns[a]);
  }
  sp(out, "#define GMR(i) GMR1(i)\n");
  if (writes) sp(out, "#define GMW(i, v) GMW1(i, v)\n#define GMAND(i, m) GMAND1(i, m)\n#define GMOR(i, m) GMOR1(i, m)\n");
}

// Chooses between one buffer (chunk shift 0), a buffer per chunk, and the address table. All three
// define GMR, and GMW, GMAND and GMOR when the program writes, so code using these names need not
// know the form.
void guest_memory(maxwell_ctx *ctx, sp_buf *out, int set) {
  const maxwell_result *res = ctx->res;
  if (!res->gmem_access) return;
  const bool writes = res->gmem_write != 0;
  const char *ro = writes ? "" : "readonly ";
  if (maxwell_gmem_chunk_shift == 0) {
    sp(out, "layout(std430, set = %d, binding = %d) %sbuffer GMem { uint w[]; } gmem_;\n", set, int(SHADER_BIND_GMEM),
       ro);
    sp(out, "#define GMR(i) gmem_.w[i]\n");
    if (writes)
      sp(out,
         "#define GMW(i, v) gmem_.w[i] = (v)\n#define GMAND(i, m) atomicAnd(gmem_.w[i], m)\n"
         "#define GMOR(i, m) atomicOr(gmem_.w[i], m)\n");
    for (int a = 0; a < 6; a++)
      if (ctx->atomics & (1u << a)) sp(out, "#define GMATOM_%s(i, v) %s(gmem_.w[i], v)\n", kAtomicFns[a], kAtomicFns[a]);
  } else if (!maxwell_gmem_lazy) {
    gmem_eager_chunks(ctx, out, ro, writes);
  } else {
    gmem_lazy(ctx, out, ro, writes);
  }
}

// Declares a table of address ranges and the lookup that turns a byte address into a word index of
// `gfast_`. An entry holds start (x), length in bytes (y) and first word (z): with x = 0x1000, y =
// 0x100 and z = 64, address 0x1010 gives 64 + 4 = 68. No match returns 0xFFFFFFFF, which callers
// must test before indexing.
void fast_map(maxwell_ctx *ctx, sp_buf *out, int set) {
  const maxwell_result *res = ctx->res;
  if (!res->gmem_fast) return;
  const int n = SHADER_GMAP_ENTRIES;
  sp(out, "layout(std140, set = %d, binding = %d) uniform GMap { uvec4 gmap[%d]; };\n", set, int(SHADER_BIND_GMAP),
     n + 1);
  ctx->uniform_blocks++;
  sp(out, "layout(std430, set = %d, binding = %d) %sbuffer GFast { uint w[]; } gfast_;\n", set,
     int(SHADER_BIND_GFAST), res->gmem_write ? "" : "readonly ");
  // The entry count lives in gmap[16].x; it never reaches past the table.
  sp(out,
     "uint gfind(uint g) { for (uint i = 0u; i < min(gmap[%d].x, %du); i++) { uint o = g - gmap[i].x;\n"
     "  if (o < gmap[i].y) return gmap[i].z + (o >> 2); } return 0xFFFFFFFFu; }\n",
     n, n);
  // The write lookup returns the same index as gfind, but also stores gmap[16].y in a word of
  // `gfast_` kept per entry when the offset lies in the range packed in .w: low 8 bits the first
  // byte, the rest a limit in words. With w = 0x1004, offset 8 is marked, while offset 64 is word
  // 16 and is not.
  if (res->gmem_write && !maxwell_gmem_mirror)
    sp(out,
       "uint gfindw(uint g) { for (uint i = 0u; i < min(gmap[%d].x, %du); i++) { uint o = g - gmap[i].x;\n"
       "  if (o < gmap[i].y) { if (o >= (gmap[i].w & 0xFFu) && (o >> 2) < (gmap[i].w >> 8)) gfast_.w[0x%xu + i] = "
       "gmap[%d].y;\n"
       "    return gmap[i].z + (o >> 2); } } return 0xFFFFFFFFu; }\n",
       n, n, 0x7FFFC0u, n);
}

void textures(maxwell_ctx *ctx, sp_buf *out, int set) {
  const maxwell_result *res = ctx->res;
  const shader_key *key = ctx->key;
  for (int k = 0; k < res->tex_count && k < MAXWELL_TEX_SLOTS; k++) {
    const maxwell_tex_slot &t = res->tex[k];
    const int binding = SHADER_BIND_TEX0 + k;
    int type = t.type;
    // Unknown types are treated as 2D, which also keeps the index into kSamplerNames within the
    // table.
    if (type > MAXWELL_TEX_1D_ARRAY) type = MAXWELL_TEX_2D;
    if (t.image) {
      const char *img = type == MAXWELL_TEX_1D ? "image1D" : type == MAXWELL_TEX_3D ? "image3D" : "image2D";
      const char *ip = "";
      // The masks have 64 bits, so slots from 64 on skip the test rather than shift too far; they
      // stay float.
      if (k < 64 && key && ((key->tex_uint >> k) & 1))
        ip = "u";
      else if (k < 64 && key && ((key->tex_sint >> k) & 1))
        ip = "i";
      // GLSL lets an image leave out its format qualifier when it is writeonly, so no format has
      // to be known here.
      sp(out, "layout(set = %d, binding = %d) uniform writeonly %s%s t%d;\n", set, binding, ip, img, k);
      continue;
    }
    const char *prefix = "";
    // Shadow samplers take no prefix, as GLSL has no integer variants of them.
    if (k < 64 && !t.shadow && key) {
      if ((key->tex_uint >> k) & 1)
        prefix = "u";
      else if ((key->tex_sint >> k) & 1)
        prefix = "i";
    }
    sp(out, "layout(set = %d, binding = %d) uniform %s%s t%d;\n", set, binding, prefix,
       kSamplerNames[type * 2 + (t.shadow ? 1 : 0)], k);
    // textureSize returns one to three components depending on the type; each tsize helper widens
    // that to an ivec3 with 1 for missing dimensions. A 1D array reports (width, layers), so the
    // layers are moved to z, where the 2D array has them.
    switch (type) {
      case MAXWELL_TEX_1D:
        sp(out, "ivec3 tsize%d(int l) { return ivec3(textureSize(t%d, l), 1, 1); }\n", k, k);
        break;
      case MAXWELL_TEX_3D:
      case MAXWELL_TEX_2D_ARRAY:
      case MAXWELL_TEX_CUBE_ARRAY:
        sp(out, "ivec3 tsize%d(int l) { return textureSize(t%d, l); }\n", k, k);
        break;
      case MAXWELL_TEX_1D_ARRAY:
        sp(out, "ivec3 tsize%d(int l) { ivec2 s = textureSize(t%d, l); return ivec3(s.x, 1, s.y); }\n", k, k);
        break;
      default:
        sp(out, "ivec3 tsize%d(int l) { return ivec3(textureSize(t%d, l), 1); }\n", k, k);
        break;
    }
  }
}

void vertex_outputs(maxwell_ctx *ctx, sp_buf *out) {
  // These qualifiers make programs that compute the position by the same expressions get the same
  // result, which multi-pass drawing with equal depth tests depends on.
  sp(out, "invariant gl_Position;\nprecise gl_Position;\n");
  for (int i = 0; i < 32; i++)
    if (ctx->out_mask & (1u << i)) sp(out, "layout(location = %d) out vec4 v%d;\n", i, i);
}

// Varyings are matched by location: the outputs v0 to v31 here meet the inputs of the same number
// in the fragment stage, or gin0 to gin31 in the geometry stage.
void stage_interface(maxwell_ctx *ctx, sp_buf *out) {
  const shader_key *key = ctx->key;
  switch (ctx->stage) {
    case MAXWELL_STAGE_VS:
      for (int i = 0; i < 32; i++)
        if (ctx->in_mask & (1u << i))
          sp(out, "layout(location = %d) in %s a%d;\n", i, class_vec4(key ? key->attr_class[i] : 0), i);
      vertex_outputs(ctx, out);
      break;
    case MAXWELL_STAGE_FS:
      for (int i = 0; i < 32; i++)
        if (ctx->in_mask & (1u << i))
          sp(out, "layout(location = %d) %sin vec4 v%d;\n", i, (ctx->flat_in & (1u << i)) ? "flat " : "", i);
      // Four bits per target, one per component: 0xF0 declares only c1. A target with any bit set
      // is declared as a full vec4.
      for (int t = 0; t < 8; t++)
        if ((ctx->fs_targets >> (4 * t)) & 15)
          sp(out, "layout(location = %d) out %s c%d;\n", t, class_vec4(key ? key->target_class[t] : 0), t);
      ctx->res->writes_depth = ctx->fs_depth ? 1 : 0;
      if (glsl_early_tests(ctx)) sp(out, "layout(early_fragment_tests) in;\n");
      break;
    case MAXWELL_STAGE_GS:
      sp(out, "layout(triangles) in;\n");
      if (ctx->gs_invocations > 1) sp(out, "layout(invocations = %u) in;\n", ctx->gs_invocations);
      sp(out, "layout(%s, max_vertices = %u) out;\n", ctx->gs_topology ? ctx->gs_topology : "points",
         ctx->gs_max_vertices);
      for (int i = 0; i < 32; i++)
        if (ctx->in_mask & (1u << i)) sp(out, "layout(location = %d) in vec4 gin%d[];\n", i, i);
      vertex_outputs(ctx, out);
      break;
    default:
      // The workgroup size comes from specialization constants 0 to 2, so the size is left to
      // pipeline creation and the text does not depend on it.
      sp(out, "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n");
      if (ctx->smem) sp(out, "shared uint smem[%u];\n", ctx->smem_words);
      break;
  }
}

}  // namespace

// Vertex and compute can share set 0 because they never meet in one pipeline. Set 2 is left out as
// the graphics stages use it for chunks.
int shader_stage_set(int stage) {
  switch (stage) {
    case MAXWELL_STAGE_FS:
      return 1;
    case MAXWELL_STAGE_GS:
      return 3;
    default:
      return 0;
  }
}

int shader_chunk_set(int stage) { return stage == MAXWELL_STAGE_CS ? 1 : 2; }

bool shader_gmem_lazy_chunked(void) { return maxwell_gmem_chunk_shift != 0 && maxwell_gmem_lazy; }

// Early tests run before the shader, so a discard could no longer hold back the depth write and a
// shader-written depth would be ignored; programs with either are excluded, as are those that
// write guest memory.
bool glsl_early_tests(const maxwell_ctx *ctx) {
  const maxwell_result *res = ctx->res;
  return ctx->stage == MAXWELL_STAGE_FS && res->gmem_access && shader_gmem_lazy_chunked() && !maxwell_gmem_fs_miss &&
         !res->uses_discard && !ctx->fs_depth && !res->gmem_write;
}

// A fragment program with early tests records misses even when maxwell_gmem_fs_miss is off:
// fragments rejected by the tests do not run and so add none.
bool glsl_gmem_miss(const maxwell_ctx *ctx) {
  if (ctx->stage != MAXWELL_STAGE_FS) return true;
  return maxwell_gmem_fs_miss || ctx->res->gmem_write || glsl_early_tests(ctx);
}

bool glsl_tint_wanted(const maxwell_ctx *ctx) {
  // Red, green and blue of target 0 must all be written, alpha may be missing: 0x7 and 0xF
  // qualify, 0x3 does not. Without a key, the target counts as float.
  return ctx->stage == MAXWELL_STAGE_FS && (ctx->fs_targets & 7) == 7 &&
         (!ctx->key || ctx->key->target_class[0] == MAXWELL_CLASS_FLOAT);
}

// Besides emitting text, this fills in `uses_rscale`, `uses_tint` and `writes_depth` in the result
// and raises `uniform_blocks`, so these are complete only after the call. Blocks are emitted
// before the helper functions that read them, as GLSL requires declaration before use.
void glsl_declarations(maxwell_ctx *ctx, sp_buf *out) {
  maxwell_result *res = ctx->res;
  const int set = shader_stage_set(int(ctx->stage));
  constant_buffers(ctx, out, set);
  if (res->push_count)
    sp(out, "layout(push_constant) uniform PC { layout(offset = %u) uint pcw[%d]; };\n", unsigned(res->push_base),
       int(res->push_count));
  guest_memory(ctx, out, set);
  fast_map(ctx, out, set);
  if (ctx->stage != MAXWELL_STAGE_VS && ctx->rscale) {
    // One extra entry, 66 instead of 65, when the key asks for flip_x; the array length is thus
    // part of what differs between variants.
    const int entries = 65 + (ctx->key && ctx->key->flip_x == 1 ? 1 : 0);
    sp(out, "layout(std140, set = %d, binding = %d) uniform RScale { vec4 rscale[%d]; };\n", set,
       int(SHADER_BIND_RSCALE), entries);
    ctx->uniform_blocks++;
    res->uses_rscale = 1;
  }
  if (glsl_tint_wanted(ctx)) {
    sp(out, "layout(std140, set = %d, binding = %d) uniform Tint { vec4 ltint[4]; };\n", int(SHADER_SET_TINT),
       int(SHADER_BIND_TINT));
    ctx->uniform_blocks++;
    if (maxwell_glsl_tint_branch)
      sp(out, "layout(constant_id = %d) const bool RECOLOUR = false;\n", int(SHADER_RECOLOUR_ID));
    res->uses_tint = 1;
  }
  textures(ctx, out, set);
  stage_interface(ctx, out);
}
