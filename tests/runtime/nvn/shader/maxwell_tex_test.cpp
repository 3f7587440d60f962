// The texture and surface emitters: the lookup text of TEXS, TLDS and TEX in
// each stage, the result write-back (32-bit words, pairs, half pairs, the
// integer key masks), slot assignment and its failures, and the surface
// store with its handle trace. Every form of every instruction, in every
// stage, passes the compile gate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "maxwell_asm.h"
#include "nvn/shader/maxwell_emit.h"
#include "support/shader_gate.h"

namespace {

using namespace mxa;

// Owns the result of one translation and frees it on destruction. A copy would free the same
// result twice, so tests pass it by reference or pointer, and each translation gets a fresh object
// because translate overwrites r without freeing an earlier one.
struct translated {
  maxwell_result *r = nullptr;
  std::string glsl;
  std::string error;  // the translation's failure
  bool compiles = false;
  std::string gate_error;
  ~translated() { maxwell_free(r); }
};

// Translates the words as a program of the stage (graphics stages get an
// empty header) and runs the compile gate over a success.
void translate(translated &t, int stage, const std::vector<uint64_t> &words, const shader_key *key = nullptr) {
  // Compute code starts at byte 0, graphics code after a 128-byte header that stays zero. Three
  // words therefore make a 24-byte compute program and a 152-byte graphics program.
  const size_t start = stage == MAXWELL_STAGE_CS ? 0 : 128;
  std::vector<uint8_t> bytes(start + words.size() * 8, 0);
  memcpy(bytes.data() + start, words.data(), words.size() * 8);
  t.r = maxwell_translate(bytes.data(), uint32_t(bytes.size()), stage, key);
  t.error = t.r->error;
  // A refused program has a null glsl, and a std::string must not be built from a null pointer.
  // Tests that need to tell a refusal from a success check r->glsl or error instead of this copy.
  t.glsl = t.r->glsl ? t.r->glsl : "";
  t.compiles = shader_gate(t.r, nullptr, t.gate_error);
}

// One texture word followed by EXIT.
std::vector<uint64_t> one(uint64_t w) {
  // The guard is or-ed in here, so callers pass bare texture words; 7 is PT, which makes the
  // instruction run unconditionally.
  mx_program p;
  p.add_word(w | guard(7)).add(exit_()).add(self_branch());
  return p.words();
}

// A plain substring search: spacing and line breaks in the expected text must match exactly, while
// the position and the number of matches are not checked.
bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Sweeps 14 TEXS, 8 TLDS and 4 * 2 * 2 * 4 * 2 = 128 TEX forms, that is 150 for each stage and 450
// in all. It asks whether the text compiles, not what it says; the TexText tests below pin the
// wording.
TEST(TexCompile, EveryFormInEveryStage) {
  struct failed_form {
    std::string what;
    std::string why;
  };
  // Failures are collected and reported after the loops, so one broken form does not hide the
  // others.
  std::vector<failed_form> failures;
  auto check = [&](const std::string &what, int stage, uint64_t w) {
    translated t;
    translate(t, stage, one(w));
    // The loops also build combinations that the translator refuses, such as dimension 2 with the
    // array or shadow flag. Those leave no text to compile.
    if (!t.r->glsl) return;  // refusals are tested below
    if (!t.compiles) {
      // The label is the sole clue to which of the generated words failed, so the stage is added
      // to it; the compiler's message is cut to 400 characters to keep the log readable.
      failures.push_back({what + " stage " + std::to_string(stage), t.gate_error.substr(0, 400)});
    }
  };
  for (int stage : {MAXWELL_STAGE_VS, MAXWELL_STAGE_FS, MAXWELL_STAGE_CS}) {
    // Stops at 13 because 14 and 15 are refused, which TexSlots.Failures checks.
    for (unsigned info = 0; info < 14; info++)
      check("TEXS info " + std::to_string(info), stage, texs_word(false, info, 3, 0, 2, 4, 6, 4, true));
    // The TLDS numbers have gaps, so they are listed; 3 and 13, for instance, are among the
    // refused ones.
    for (unsigned info : {0u, 1u, 2u, 4u, 5u, 7u, 8u, 12u})
      check("TLDS info " + std::to_string(info), stage, texs_word(true, info, 3, 0, 2, 4, 6, 4, true));
    // Dimensions 0 to 3 are 1D, 2D, 3D and cube.
    for (unsigned dim = 0; dim < 4; dim++)
      for (bool array : {false, true})
        for (bool shadow : {false, true})
          for (unsigned lod = 0; lod < 4; lod++)
            for (bool offset : {false, true}) {
              const std::string what = "TEX dim " + std::to_string(dim) + (array ? " array" : "") +
                                       (shadow ? " shadow" : "") + " lod " + std::to_string(lod) +
                                       (offset ? " offset" : "");
              check(what, stage, tex_word(dim, array, 3, 0, 8, 4, 15, shadow, offset, lod));
            }
  }
  for (const failed_form &f : failures) ADD_FAILURE() << f.what << ":\n" << f.why;
}

// The lookup of the Part's first case in a vertex and in a fragment program,
// and where the render scale comes in.
TEST(TexText, TwoDimensionalCoordinatesAreScaledOutsideTheVertexStage) {
  // The arguments, as the expected texts bear out: false for TEXS or true for TLDS, the info
  // number, the handle index, Ra, Rb, the first destination, the second destination (255 for
  // none), the component mask, and true for 32-bit results or false for half pairs. Here x comes
  // from r0, y from r2, and component 0 goes to r4.
  const uint64_t w = texs_word(false, 2, 0, 0, 2, 4, 255, 0, true);
  translated vs, fs, cs;
  translate(vs, MAXWELL_STAGE_VS, one(w));
  translate(fs, MAXWELL_STAGE_FS, one(w));
  translate(cs, MAXWELL_STAGE_CS, one(w));
  EXPECT_TRUE(has(vs.glsl, "    { vec4 t = textureLod(t0, vec2(as_f(r0), as_f(r2)), 0.0f);\n      r4 = as_u(t[0]);\n    }\n"))
      << vs.glsl;
  // The flag has to agree with the text: it stays 0 when no lookup mentions rscale and is 1 for
  // the two scaled stages below.
  EXPECT_EQ(vs.r->uses_rscale, 0);
  // Pointers, because copying a translated would free its result twice.
  for (translated *t : {&fs, &cs}) {
    EXPECT_TRUE(has(t->glsl, "textureLod(t0, uvs(vec2(as_f(r0), as_f(r2)), rscale[1]), 0.0f)")) << t->glsl;
    EXPECT_EQ(t->r->uses_rscale, 1);
    EXPECT_TRUE(t->compiles) << t->gate_error;
  }
  // An implicit level stays implicit only where there are derivatives.
  const uint64_t implicit = texs_word(false, 1, 0, 0, 2, 4, 255, 0, true);
  // Info 1 has an implicit level, where info 2 above asks for level zero. The fragment texts
  // differ, but in a compute program both forms come out as the same textureLod at 0.0f.
  translated fs1, cs1;
  translate(fs1, MAXWELL_STAGE_FS, one(implicit));
  translate(cs1, MAXWELL_STAGE_CS, one(implicit));
  EXPECT_TRUE(has(fs1.glsl, "texture(t0, uvs(vec2(as_f(r0), as_f(r2)), rscale[1]))")) << fs1.glsl;
  EXPECT_TRUE(has(cs1.glsl, "textureLod(t0, uvs(vec2(as_f(r0), as_f(r2)), rscale[1]), 0.0f)")) << cs1.glsl;
}

// What a TEXS mask selects depends on whether there is a second destination. Mask 4 with 255 there
// picks components 0 and 1, but with r8 there it picks all four. TEX instead takes its mask as
// plain bits, so 5 means components 0 and 2.
TEST(TexText, SelectedComponentsGoToTheDestinationsInOrder) {
  struct write_case {
    const char *what;
    uint64_t word;
    std::string lines;  // the statements after "{ vec4 t = ...;"
  };
  // Selected components are packed without gaps: the first two fill the first destination pair,
  // the rest go to the second. Half pairs put two components in one register, with 0.0f filling an
  // odd one out. In the last row mask 15 would run from r254 past RZ (r255), so components 1 to 3
  // are dropped.
  const std::vector<write_case> rows = {
      {"one pair, mask 4: components 0 and 1", texs_word(false, 1, 0, 0, 2, 4, 255, 4, true),
       "      r4 = as_u(t[0]);\n      r5 = as_u(t[1]);\n    }\n"},
      {"one pair, mask 6: components 1 and 3", texs_word(false, 1, 0, 0, 2, 4, 255, 6, true),
       "      r4 = as_u(t[1]);\n      r5 = as_u(t[3]);\n    }\n"},
      {"two pairs, mask 1: components 0, 1 and 3", texs_word(false, 1, 0, 0, 2, 4, 8, 1, true),
       "      r4 = as_u(t[0]);\n      r5 = as_u(t[1]);\n      r8 = as_u(t[3]);\n    }\n"},
      {"half pairs, mask 15", texs_word(false, 1, 0, 0, 2, 4, 8, 4, false),
       "      r4 = packHalf2x16(vec2(t[0], t[1]));\n      r8 = packHalf2x16(vec2(t[2], t[3]));\n    }\n"},
      {"half pairs, three components", texs_word(false, 1, 0, 0, 2, 4, 8, 0, false),
       "      r4 = packHalf2x16(vec2(t[0], t[1]));\n      r8 = packHalf2x16(vec2(t[2], 0.0f));\n    }\n"},
      {"one half pair, component 2", texs_word(false, 1, 0, 0, 2, 4, 255, 2, false),
       "      r4 = packHalf2x16(vec2(t[2], 0.0f));\n    }\n"},
      {"TEX, mask 0b0101", tex_word(1, false, 0, 0, 8, 4, 5, false, false, 0),
       "      r4 = as_u(t[0]);\n      r5 = as_u(t[2]);\n    }\n"},
      {"TEX into r254: RZ is never written", tex_word(1, false, 0, 0, 8, 254, 15, false, false, 0),
       "      r254 = as_u(t[0]);\n    }\n"},
  };
  for (const write_case &row : rows) {
    SCOPED_TRACE(row.what);
    translated t;
    translate(t, MAXWELL_STAGE_FS, one(row.word));
    ASSERT_NE(t.r->glsl, nullptr) << t.error;
    EXPECT_TRUE(t.compiles) << t.gate_error;
    const size_t open = t.glsl.find("    { vec4 t = ");
    ASSERT_NE(open, std::string::npos) << t.glsl;
    // The lookup is one statement, so the first ";\n" after the opening brace ends it, and the 2
    // steps over those two characters to the first write.
    const size_t body = t.glsl.find(";\n", open) + 2;
    // Each expected text ends with the closing brace of the block, so an extra write after the
    // listed ones fails the comparison too.
    EXPECT_EQ(t.glsl.substr(body, row.lines.size()), row.lines);
  }
}

// Pins which register each operand is read from. For TEXS with Ra = r0 and Rb = r2, info 5 reads x
// and y from r0 and r1, the level from r2 and the reference from r3, while array forms put the
// layer in r0 and shift x and y to r1 and r2.
TEST(TexText, LookupForms) {
  struct form_case {
    const char *what;
    int stage;
    uint64_t word;
    // Searched for anywhere in the program. Rows that begin with "vec4 t =" and end with the
    // semicolon pin the whole statement, the others just the lookup expression.
    std::string text;
  };
  // In the TEX rows bias or level, offset and reference follow each other from Rb and take a
  // register only when present: r8, r9 and r10 with all three, but r8 for the reference alone. An
  // offset register holds signed 4-bit fields, which the shift pairs sign-extend: 0x1F gives x =
  // -1 and y = 1. A clamped layer is compared as unsigned, so with 6 layers both 9 and a negative
  // value select layer 5.
  const std::vector<form_case> rows = {
      {"TEXS info 0: 1D at level zero, also where derivatives exist", MAXWELL_STAGE_FS,
       texs_word(false, 0, 0, 0, 2, 4, 255, 0, true), "vec4 t = textureLod(t0, as_f(r0), 0.0f);"},
      {"depth compare: one value widened to four", MAXWELL_STAGE_FS, texs_word(false, 6, 0, 0, 2, 4, 255, 0, true),
       "vec4 t = vec4(textureLod(t0, vec3(uvs(vec2(as_f(r0), as_f(r1)), rscale[1]), as_f(r2)), 0.0f));"},
      {"depth compare with a level", MAXWELL_STAGE_FS, texs_word(false, 5, 0, 0, 2, 4, 255, 0, true),
       "vec4 t = vec4(textureLod(t0, vec3(uvs(vec2(as_f(r0), as_f(r1)), rscale[1]), as_f(r3)), as_f(r2)));"},
      {"array layer clamped to the last", MAXWELL_STAGE_FS, texs_word(false, 7, 0, 0, 2, 4, 255, 0, true),
       "texture(t0, vec3(uvs(vec2(as_f(r1), as_f(r2)), rscale[1]), float(min(r0, uint(tsize0(0).z) - 1u))))"},
      {"shadow array layer taken as it is", MAXWELL_STAGE_FS, texs_word(false, 9, 0, 0, 2, 4, 255, 0, true),
       "vec4(textureLodCompare(t0, vec3(uvs(vec2(as_f(r1), as_f(r2)), rscale[1]), float(r0)), as_f(r3), 0.0f))"},
      {"cube with a level", MAXWELL_STAGE_FS, texs_word(false, 13, 0, 0, 2, 4, 255, 0, true),
       "textureLod(t0, vec3(as_f(r0), as_f(r1), as_f(r2)), as_f(r3))"},
      {"TLDS offsets from the low byte of Rb", MAXWELL_STAGE_FS, texs_word(true, 4, 0, 0, 2, 4, 255, 0, true),
       "texelFetch(t0, ivec2(rsc(uvec2(ivec2(r0, r1) + ivec2(int(r2 << 28) >> 28, int(r2 << 24) >> 28)), "
       "rscale[1])), 0)"},
      {"TLDS offsets from Rb + 1 with the level in Rb", MAXWELL_STAGE_FS, texs_word(true, 12, 0, 0, 2, 4, 255, 0, true),
       "texelFetch(t0, ivec2(rsc(uvec2(ivec2(r0, r1) + ivec2(int(r3 << 28) >> 28, int(r3 << 24) >> 28)), "
       "rscale[1])), int(r2))"},
      {"TLDS array layer", MAXWELL_STAGE_FS, texs_word(true, 8, 0, 0, 2, 4, 255, 0, true),
       "texelFetch(t0, ivec3(ivec2(rsc(uvec2(r1, r2), rscale[1])), int(r0)), 0)"},
      {"TLDS in a vertex program is not scaled", MAXWELL_STAGE_VS, texs_word(true, 2, 0, 0, 2, 4, 255, 0, true),
       "texelFetch(t0, ivec2(uvec2(r0, r2)), 0)"},
      {"TEX array: layer from Ra, coordinates after it", MAXWELL_STAGE_FS,
       tex_word(1, true, 0, 0, 8, 4, 15, false, false, 0),
       "texture(t0, vec3(uvs(vec2(as_f(r1), as_f(r2)), rscale[1]), float(min(uint(r0), uint(tsize0(0).z) - 1u))))"},
      {"TEX: bias, offset and reference from Rb on", MAXWELL_STAGE_FS, tex_word(1, false, 0, 0, 8, 4, 15, true, true, 2),
       "vec4(texture(t0, vec3(uvs((vec2(as_f(r0), as_f(r1)) + vec2(ivec2(int(r9 << 28) >> 28, int(r9 << 24) >> 28)) / "
       "vec2(tsize0(0).xy)), rscale[1]), as_f(r10)), as_f(r8)))"},
      {"TEX: level, offset, 1D", MAXWELL_STAGE_FS, tex_word(0, false, 0, 0, 8, 4, 15, false, true, 3),
       "textureLod(t0, (as_f(r0) + float((ivec2(int(r9 << 28) >> 28, int(r9 << 24) >> 28)).x) / "
       "float(tsize0(int(as_f(r8))).x)), as_f(r8))"},
      {"TEX: cube array compare passes the reference apart", MAXWELL_STAGE_FS,
       tex_word(3, true, 0, 0, 8, 4, 15, true, false, 0),
       "vec4(texture(t0, vec4(vec3(as_f(r1), as_f(r2), as_f(r3)), float(min(uint(r0), uint(tsize0(0).z) - 1u))), "
       "as_f(r8)))"},
  };
  for (const form_case &row : rows) {
    SCOPED_TRACE(row.what);
    translated t;
    translate(t, row.stage, one(row.word));
    // Has to stay ahead of the next check: with empty text, find would return npos and the substr
    // in its message would throw.
    ASSERT_NE(t.r->glsl, nullptr) << t.error;
    EXPECT_TRUE(has(t.glsl, row.text)) << t.glsl.substr(t.glsl.find("void main"));
    EXPECT_TRUE(t.compiles) << t.gate_error;
  }
}

// The key masks are indexed by slot, not by handle. Handles 10, 11 and 12 get slots 0, 1 and 2 by
// order of use, so bit 0 makes the first unsigned, bit 1 makes the second signed, and the third,
// with no bit set, stays a float sampler.
TEST(TexText, IntegerTexturesByTheKeyMasks) {
  shader_key key{};
  // Needed because a zeroed key does not ask for GLSL, unlike passing no key at all;
  // Sust.FormsAndRefusals shows the difference.
  key.glsl = 1;
  key.tex_uint = 1u << 0;
  key.tex_sint = 1u << 1;
  mx_program p;
  p.add_word(texs_word(true, 2, 10, 0, 2, 4, 255, 0, true) | guard(7));   // slot 0: unsigned
  p.add_word(texs_word(true, 2, 11, 0, 2, 5, 255, 0, true) | guard(7));   // slot 1: signed
  p.add_word(texs_word(false, 2, 12, 0, 2, 6, 255, 0, true) | guard(7));  // slot 2: plain
  p.add(exit_()).add(self_branch());
  translated t;
  translate(t, MAXWELL_STAGE_FS, p.words(), &key);
  ASSERT_NE(t.r->glsl, nullptr) << t.error;
  EXPECT_TRUE(t.compiles) << t.gate_error;
  EXPECT_TRUE(has(t.glsl, "uniform usampler2D t0;"));
  EXPECT_TRUE(has(t.glsl, "uniform isampler2D t1;"));
  EXPECT_TRUE(has(t.glsl, "uniform sampler2D t2;"));
  // The bit casts carry integer texels unchanged inside the same vec4 t that float lookups use, so
  // the write-back needs no integer variant.
  EXPECT_TRUE(has(t.glsl, "vec4 t = uintBitsToFloat(texelFetch(t0,"));
  EXPECT_TRUE(has(t.glsl, "vec4 t = intBitsToFloat(texelFetch(t1,"));
  EXPECT_TRUE(has(t.glsl, "vec4 t = textureLod(t2,"));
  // A compare sampler is never an integer one, whatever the key says.
  shader_key shadow_key = key;
  shadow_key.tex_uint = 1;
  translated s;
  // Handle 10 is again the first one used and so lands in slot 0, whose tex_uint bit is set; info
  // 6 compares, and that decides the sampler type.
  translate(s, MAXWELL_STAGE_FS, one(texs_word(false, 6, 10, 0, 2, 4, 255, 0, true)), &shadow_key);
  EXPECT_TRUE(has(s.glsl, "uniform sampler2DShadow t0;"));
  EXPECT_TRUE(has(s.glsl, "vec4 t = vec4(textureLod(t0,"));
  EXPECT_TRUE(s.compiles) << s.gate_error;
}

// ---- Slots ----

TEST(TexSlots, HandlesGetSlotsInOrderOfFirstUse) {
  mx_program p;
  // Order of use counts, not handle order: 40 takes slot 0 and 7 takes slot 1, while the second 40
  // reuses slot 0. Hence two slots, at byte offsets 40 * 4 = 160 and 7 * 4 = 28.
  for (unsigned h : {40u, 7u, 40u}) p.add_word(texs_word(false, 1, h, 0, 2, 4, 255, 0, true) | guard(7));
  p.add(exit_()).add(self_branch());
  translated t;
  translate(t, MAXWELL_STAGE_FS, p.words());
  ASSERT_EQ(t.r->tex_count, 2);
  EXPECT_EQ(t.r->tex[0].handle_offset, 160u);
  EXPECT_EQ(t.r->tex[1].handle_offset, 28u);
  EXPECT_EQ(t.r->tex[0].type, MAXWELL_TEX_2D);
  EXPECT_TRUE(has(t.glsl, "layout(set = 1, binding = 33) uniform sampler2D t1;"));
}

TEST(TexSlots, Failures) {
  struct slot_case {
    const char *what;
    std::vector<uint64_t> words;  // texture words, each guarded by PT
    std::string error;            // empty: translates
  };
  std::vector<uint64_t> thirty_one, thirty_two;
  // Handles 100 to 130 go to the first list and 131 to the second, which then gets the other 31
  // put in front. The handles must differ, since a repeated one would share a slot and not reach
  // the limit.
  for (unsigned h = 0; h < 32; h++) (h < 31 ? thirty_one : thirty_two).push_back(texs_word(false, 1, 100 + h, 0, 2, 4, 255, 0, true));
  thirty_two.insert(thirty_two.begin(), thirty_one.begin(), thirty_one.end());
  // A handle keeps one type and one compare setting for the whole program, so the two-word rows
  // fail at their second word. The message names the handle index, 5, and not its byte offset, 20.
  const std::vector<slot_case> rows = {
      {"31 textures", thirty_one, ""},
      {"a 32nd texture", thirty_two, "too many textures"},
      {"one handle as 2D and 3D",
       {texs_word(false, 1, 5, 0, 2, 4, 255, 0, true), texs_word(false, 10, 5, 0, 2, 4, 255, 0, true)},
       "texture 5 used as two types"},
      {"one handle with and without compare",
       {texs_word(false, 1, 5, 0, 2, 4, 255, 0, true), texs_word(false, 4, 5, 0, 2, 4, 255, 0, true)},
       "texture 5 used as two types"},
      {"TEXS info 14", {texs_word(false, 14, 0, 0, 2, 4, 255, 0, true)}, "texs info 14"},
      {"TEXS info 15", {texs_word(false, 15, 0, 0, 2, 4, 255, 0, true)}, "texs info 15"},
      {"TLDS info 3", {texs_word(true, 3, 0, 0, 2, 4, 255, 0, true)}, "tlds info 3"},
      {"TLDS info 13", {texs_word(true, 13, 0, 0, 2, 4, 255, 0, true)}, "tlds info 13"},
      {"bindless TEX", {uint64_t(0xDEB8) << 48}, "bindless tex"},
      {"3D compare", {tex_word(2, false, 0, 0, 8, 4, 15, true, false, 0)}, "3d shadow texture"},
      {"3D array", {tex_word(2, true, 0, 0, 8, 4, 15, false, false, 0)}, "array lookup on a 3d texture"},
  };
  for (const slot_case &row : rows) {
    SCOPED_TRACE(row.what);
    mx_program p;
    for (uint64_t w : row.words) p.add_word(w | guard(7));
    p.add(exit_()).add(self_branch());
    translated t;
    translate(t, MAXWELL_STAGE_FS, p.words());
    // Exact equality, so the row with an empty error also proves that 31 textures translate
    // without a message.
    EXPECT_EQ(t.error, row.error);
    if (row.error.empty()) EXPECT_TRUE(t.compiles) << t.gate_error;
  }
}

// Calls tex_slot directly with handle index, type, shadow flag and array flag; a type of -1 is a
// query that does not state one. The calls build on each other, so their order matters.
TEST(TexSlots, ArrayFlagsAndQueries) {
  maxwell_ctx *ctx = maxwell_ctx_new(MAXWELL_STAGE_FS, nullptr);
  // Kept in a local because the context is freed before the result, and each has its own free
  // call. The checks below are EXPECTs, so a failed one still reaches both.
  maxwell_result *res = ctx->res;
  // The array flag is not part of a slot's type.
  EXPECT_EQ(tex_slot(ctx, 5, MAXWELL_TEX_2D_ARRAY, 0, 1), 0);
  EXPECT_EQ(tex_slot(ctx, 5, MAXWELL_TEX_2D_ARRAY, 0, 0), 0);
  EXPECT_EQ(ctx->failed, 0);
  // A query first makes a provisional 2D slot; the first use fixes its type.
  EXPECT_EQ(tex_slot(ctx, 9, -1, 0, 0), 1);
  EXPECT_EQ(res->tex[1].type, MAXWELL_TEX_2D);
  EXPECT_EQ(tex_slot(ctx, 9, MAXWELL_TEX_CUBE, 1, 0), 1);
  EXPECT_EQ(res->tex[1].type, MAXWELL_TEX_CUBE);
  EXPECT_EQ(res->tex[1].shadow, 1);
  // A query after the type is fixed neither changes it nor counts as a conflict.
  EXPECT_EQ(tex_slot(ctx, 9, -1, 0, 0), 1);
  EXPECT_EQ(ctx->failed, 0);
  // A conflicting use still returns the existing slot, so the return value does not reveal the
  // failure; the error text does. This is why failed is checked just before.
  EXPECT_EQ(tex_slot(ctx, 9, MAXWELL_TEX_2D, 0, 0), 1);
  EXPECT_STREQ(res->error, "texture 9 used as two types");
  // Handle indices past the buffer's 8192 words record nothing.
  EXPECT_EQ(tex_slot(ctx, 8192, MAXWELL_TEX_2D, 0, 0), 0);
  EXPECT_EQ(res->tex_count, 2);
  maxwell_ctx_free(ctx);
  maxwell_free(res);
}

// ---- Surface stores ----

TEST(Sust, TheHandleComesFromConstantBufferTwo) {
  struct sust_case {
    const char *what;
    std::function<void(mx_program &)> before;  // words before the SUST (which uses r8 as its handle)
    int handle;                                // -1: fails with the handle text
  };
  // The handle index is the byte offset divided by 4: 0x120 gives 72 and 0x140 gives 80. An LDC.64
  // into r7 also fills r8, from 0x124, hence 73. An offset of 0x118, an index register or another
  // buffer is refused. The search steps over instructions that leave r8 alone and ends at another
  // write to it. It also does not go back past a branch target, where control may arrive without
  // having run the load.
  const std::vector<sust_case> rows = {
      {"LDC from byte 0x120", [](mx_program &p) { p.add(ldc(8, 255, 2, 0x120)); }, 72},
      {"LDC from byte 0x118", [](mx_program &p) { p.add(ldc(8, 255, 2, 0x118)); }, -1},
      {"the high word of an LDC.64", [](mx_program &p) { p.add(ldc(7, 255, 2, 0x120, 5)); }, 73},
      {"LDC through a register", [](mx_program &p) { p.add(ldc(8, 1, 2, 0x120)); }, -1},
      {"LDC from another buffer", [](mx_program &p) { p.add(ldc(8, 255, 3, 0x120)); }, -1},
      {"MOV from c[2]", [](mx_program &p) { p.add(mov_cb(8, 2, 0x140)); }, 80},
      {"MOV from c[3]", [](mx_program &p) { p.add(mov_cb(8, 3, 0x140)); }, -1},
      {"a comparison in between is stepped over",
       [](mx_program &p) { p.add(ldc(8, 255, 2, 0x120)).add(isetp_imm(0, 8, 1, EQ)); }, 72},
      {"another write to the handle register",
       [](mx_program &p) { p.add(ldc(8, 255, 2, 0x120)).add(mov32i(8, 0)); }, -1},
      {"a write to another register", [](mx_program &p) { p.add(ldc(8, 255, 2, 0x120)).add(mov32i(9, 0)); }, 72},
      {"a texture writing the register's pair",
       [](mx_program &p) { p.add(ldc(8, 255, 2, 0x120)).add_word(texs_word(false, 1, 0, 0, 2, 20, 7, 0, true) | guard(7)); },
       -1},
      {"the load on a branch target is still seen",
       [](mx_program &p) { p.add(bra("l"), 0).label("l").add(ldc(8, 255, 2, 0x120)); }, 72},
      {"the load before a branch target is not",
       [](mx_program &p) { p.add(ldc(8, 255, 2, 0x120)).add(bra("l"), 0).label("l").add(nop()); }, -1},
  };
  for (const sust_case &row : rows) {
    SCOPED_TRACE(row.what);
    mx_program p;
    row.before(p);
    // The label records where the store lands after a varying number of words, since the error
    // text contains that address.
    p.label("sust").add_word(sust_word(3, 0, 4, 8) | guard(7)).add(exit_()).add(self_branch());
    translated t;
    translate(t, MAXWELL_STAGE_CS, p.words());
    if (row.handle < 0) {
      char want[96];
      snprintf(want, sizeof want, "sust: image handle r8 not loaded from c[2] at %#x", p.at("sust"));
      EXPECT_EQ(t.error, want);
      continue;
    }
    ASSERT_NE(t.r->glsl, nullptr) << t.error;
    EXPECT_TRUE(t.compiles) << t.gate_error;
    // Images share the slot table with textures and are told apart by the image field.
    const maxwell_tex_slot &slot = t.r->tex[t.r->tex_count - 1];
    EXPECT_EQ(slot.handle_offset, uint32_t(row.handle) * 4);
    EXPECT_EQ(slot.image, 1);
    EXPECT_EQ(slot.type, MAXWELL_TEX_2D);
  }
}

TEST(Sust, FormsAndRefusals) {
  struct sust_case {
    const char *what;
    int stage;
    uint64_t word;
    std::string text_or_error;
    // Chooses how text_or_error is read: as the exact error when true, as a piece of the generated
    // text when false.
    bool fails;
  };
  // Dimension codes 0, 3 and 5 are 1D, 2D and 3D and decide how many registers from r0 on become
  // coordinates; the four data words start at r4. The three-component row uses a handle register
  // that nothing loads, yet the mask is what must be reported.
  const std::vector<sust_case> rows = {
      {"2D", MAXWELL_STAGE_CS, sust_indexed(3, 0, 4, 90),
       "    imageStore(t0, ivec2(int(r0), int(r1)), vec4(as_f(r4), as_f(r5), as_f(r6), as_f(r7)));\n", false},
      {"1D", MAXWELL_STAGE_CS, sust_indexed(0, 0, 4, 90),
       "    imageStore(t0, int(r0), vec4(as_f(r4), as_f(r5), as_f(r6), as_f(r7)));\n", false},
      {"3D", MAXWELL_STAGE_CS, sust_indexed(5, 0, 4, 90),
       "    imageStore(t0, ivec3(int(r0), int(r1), int(r2)), vec4(as_f(r4), as_f(r5), as_f(r6), as_f(r7)));\n",
       false},
      {"fragment program", MAXWELL_STAGE_FS, sust_indexed(3, 0, 4, 90), "sust outside a compute shader", true},
      {"three components", MAXWELL_STAGE_CS, sust_word(3, 0, 4, 8, 7), "sust: component mask 0x7", true},
      {"dimension 1", MAXWELL_STAGE_CS, sust_indexed(1, 0, 4, 90), "sust: dimension 1", true},
      {"raw size 7", MAXWELL_STAGE_CS, sust_indexed_raw(3, 0, 4, 90, 7), "sust.d: size 7", true},
      {"raw data into an image of no known integer format", MAXWELL_STAGE_CS, sust_indexed_raw(3, 0, 4, 90, 4),
       "sust.d: raw store into an image not known to hold integers", true},
  };
  for (const sust_case &row : rows) {
    SCOPED_TRACE(row.what);
    translated t;
    translate(t, row.stage, one(row.word));
    if (row.fails) {
      EXPECT_EQ(t.error, row.text_or_error);
      continue;
    }
    ASSERT_NE(t.r->glsl, nullptr) << t.error;
    EXPECT_TRUE(has(t.glsl, row.text_or_error)) << t.glsl;
    // Handle index 90 times 4; the store is the program's one resource, so it has slot 0.
    EXPECT_EQ(t.r->tex[0].handle_offset, 360u);
    EXPECT_TRUE(t.compiles) << t.gate_error;
  }
  // A zeroed key, in contrast to the null key of the rows above, with which the same word
  // translates.
  shader_key not_glsl{};
  translated t;
  translate(t, MAXWELL_STAGE_CS, one(sust_indexed(3, 0, 4, 90)), &not_glsl);
  EXPECT_EQ(t.error, "sust: GLSL only");
  // Raw 64 bits into an image of unsigned integers: x in bytes, two words.
  shader_key uint_image{};
  uint_image.glsl = 1;
  // Bit 0 belongs to slot 0, the image of this program. It supplies the integer format whose
  // absence makes the raw row above fail.
  uint_image.tex_uint = 1;
  translated raw;
  translate(raw, MAXWELL_STAGE_CS, one(sust_indexed_raw(3, 0, 4, 90, 5)), &uint_image);
  ASSERT_NE(raw.r->glsl, nullptr) << raw.error;
  EXPECT_TRUE(has(raw.glsl, "uniform writeonly uimage2D t0;")) << raw.glsl;
  // A 64-bit texel is 8 bytes, so x is shifted right by 3: byte offset 24 is texel 3. The row
  // number y is not scaled. Two registers hold the data, and the other two components are filled
  // with zero.
  EXPECT_TRUE(has(raw.glsl, "    imageStore(t0, ivec2(int(r0 >> 3u), int(r1)), uvec4(r4, r5, 0u, 0u));\n")) << raw.glsl;
  EXPECT_TRUE(raw.compiles) << raw.gate_error;
}

}  // namespace
