// The finishing pass: the body in GLSL, the most used constant-buffer words
// in push constants, the resource checks, and the program around the body.
#include "nvn/shader/maxwell_finish.h"

#include <cstdlib>
#include <cstring>

#include "nvn/shader/shader_dialect.h"
#include "nvn/shader/shader_resources.h"

namespace {

// Turns the translated instruction text in the context into the finished GLSL source. glsl_finish
// drives it: the body is rewritten into the GLSL dialect, push_promote swaps heavily used
// constant-buffer references for push-constant words, and checks rejects resource clashes. Then
// the prelude, the declarations and main are appended to one buffer, with frame wrapping the body
// in its control flow and epilogue moving registers to the stage outputs. The steps share the
// context and its result, and a failure recorded in the context skips the later steps.
maxwell_switch g_push_cb{"CORVHOST_VK_PUSH_CB", false, false, 0};
maxwell_switch g_push_vs{"CORVHOST_VK_PUSH_VS", false, false, 0};
maxwell_switch g_exact_h2f{"CORVHOST_VK_EXACT_H2F", false, false, 0};

inline bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool digit(char c) { return c >= '0' && c <= '9'; }

// Advances i past the digits it reads, even when it then fails. The limit of nine digits keeps the
// value below 10^9, so the 32-bit sum cannot overflow.
bool parse_uint(const char *s, int64_t &i, int64_t len, unsigned &out) {
  if (i >= len || !digit(s[i])) return false;
  unsigned v = 0;
  int n = 0;
  while (i < len && digit(s[i])) {
    if (++n > 9) return false;
    v = v * 10 + unsigned(s[i] - '0');
    i++;
  }
  out = v;
  return true;
}

// "cb%d[%d][%d]" at i, not after an identifier character.
bool parse_ref(const char *s, int64_t i, int64_t len, unsigned &buf, unsigned &elem, unsigned &comp, int64_t &end) {
  if (i + 2 > len || s[i] != 'c' || s[i + 1] != 'b' || (i > 0 && ident_char(s[i - 1]))) return false;
  // Parsing runs on a copy of the position, and end is set only on success. For "cb3[2][1]" at
  // position 0 the result is buffer 3, element 2, component 1 and end 9.
  int64_t j = i + 2;
  if (!parse_uint(s, j, len, buf) || j >= len || s[j] != '[') return false;
  j++;
  if (!parse_uint(s, j, len, elem) || j >= len || s[j] != ']') return false;
  j++;
  if (j >= len || s[j] != '[') return false;
  j++;
  if (!parse_uint(s, j, len, comp) || j >= len || s[j] != ']') return false;
  end = j + 1;
  return true;
}

// The element limit keeps the byte offset within 16 bits, as push_off stores it: 4095 * 16 + 3 * 4
// = 65532.
bool promotable(unsigned buf, unsigned elem, unsigned comp) { return buf >= 3 && buf <= 17 && elem < 4096 && comp < 4; }

// The word before position i, skipping blanks.
bool word_before(const char *s, int64_t i, const char *word) {
  while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) i--;
  const int64_t n = int64_t(strlen(word));
  if (i < n || memcmp(s + i - n, word, size_t(n)) != 0) return false;
  // The word must stand alone, so "redo {" does not count as "do".
  return i == n || !ident_char(s[i - n - 1]);
}

// A candidate word: its buffer, its byte offset there, and its estimated use summed over the
// references found.
struct push_word {
  unsigned buf;
  unsigned off;
  double weight;
};

enum { kMaxPushCandidates = 512, kBraceDepth = 64 };

// Capacity in words of this stage's share of the push constants.
int push_capacity(int stage, bool vs_on) {
  const int cap = int(maxwell_push_cap);
  // From 32 words up the vertex share is fixed at 16; below that it is half, so a cap of 20 gives
  // 10.
  const int vs_share = cap > 31 ? 16 : cap / 2;
  if (stage == MAXWELL_STAGE_VS) return vs_share;
  // maxwell_push_base is a byte offset, hence the division by 4. The difference may be zero or
  // negative, which the caller treats as no room.
  return cap - (vs_on ? int(maxwell_push_base / 4) : vs_share);
}

// Promotes the most used constant-buffer words of the body to push constants;
// `body` is replaced by the rewritten text.
void push_promote(maxwell_ctx *ctx, sp_buf *body) {
  maxwell_result *res = ctx->res;
  const int stage = int(ctx->stage);
  if (stage != MAXWELL_STAGE_VS && stage != MAXWELL_STAGE_FS) return;
  if (!maxwell_switch_value(&g_push_cb, maxwell_glsl_push) || body->len == 0) return;
  // Lazily imported heap chunks own the push range of both stages (GDirect
  // at offset 0), so no word is promoted there at all.
  if (shader_gmem_lazy_chunked()) return;
  if (maxwell_gmem_lazy && res->gmem_access) return;
  const bool vs_on = maxwell_switch_value(&g_push_vs, 1) != 0;
  if (stage == MAXWELL_STAGE_VS && !vs_on) return;
  int capacity = push_capacity(stage, vs_on);
  if (capacity <= 0) return;

  push_word words[kMaxPushCandidates];
  int count = 0;
  uint8_t kinds[kBraceDepth];  // 0 plain, 1 loop, 2 if or else
  // loops and conds count the open braces of each kind, so the cost of a reference is known where
  // it is met.
  int depth = 0, loops = 0, conds = 0;
  const char *s = body->text;
  const int64_t len = body->len;
  int64_t line_start = 0;
  for (int64_t i = 0; i < len; i++) {
    const char c = s[i];
    if (c == '\n') {
      line_start = i + 1;
    } else if (c == '{') {
      uint8_t kind = 0;
      if (word_before(s, i, "do")) {
        kind = 1;
      } else if (word_before(s, i, "else")) {
        kind = 2;
      } else {
        // Also catches "else if (", where a parenthesis and not "else" stands before the brace.
        // The bound keeps the four compared characters in front of the brace.
        for (int64_t k = line_start; k + 3 < i; k++)
          if (memcmp(s + k, "if (", 4) == 0 && (k == line_start || !ident_char(s[k - 1]))) kind = 2;
      }
      // Deeper braces are not classified but still change depth, so each closing brace finds the
      // kind of its own opening one.
      if (depth < kBraceDepth) {
        kinds[depth] = kind;
        loops += kind == 1;
        conds += kind == 2;
      }
      depth++;
    } else if (c == '}') {
      if (depth > 0) {
        depth--;
        if (depth < kBraceDepth) {
          loops -= kinds[depth] == 1;
          conds -= kinds[depth] == 2;
        }
      }
    } else if (c == 'c') {
      unsigned buf, elem, comp;
      int64_t end;
      if (!parse_ref(s, i, len, buf, elem, comp, end)) continue;
      // Continue behind the reference; the loop's own increment supplies the last step.
      i = end - 1;
      if (!promotable(buf, elem, comp)) continue;
      // Each enclosing loop multiplies the weight by 8 and each condition halves it, up to six of
      // either. A reference inside one loop and one if weighs 8 * 0.5 = 4.
      double weight = 1.0;
      for (int k = 0; k < (loops < 6 ? loops : 6); k++) weight *= 8.0;
      for (int k = 0; k < (conds < 6 ? conds : 6); k++) weight *= 0.5;
      const unsigned off = elem * 16 + comp * 4;
      int w = 0;
      while (w < count && !(words[w].buf == buf && words[w].off == off)) w++;
      if (w < count) {
        // Repeated uses add up, so a word read often in plain code can outrank one read once in a
        // loop.
        words[w].weight += weight;
      } else if (count < kMaxPushCandidates) {
        // Once the table is full, further distinct words are not recorded and stay ordinary
        // constant-buffer references.
        words[count++] = {buf, off, weight};
      }
    }
  }
  if (count == 0) return;
  // Insertion sort, heaviest first, equal weights in order of first use.
  for (int a = 1; a < count; a++) {
    push_word x = words[a];
    int b = a;
    while (b > 0 && words[b - 1].weight < x.weight) {
      words[b] = words[b - 1];
      b--;
    }
    words[b] = x;
  }
  // The number promoted is the least of the stage's share, the distinct words found and
  // MAXWELL_PUSH_WORDS.
  int kept = capacity;
  if (count < kept) kept = count;
  if (kept > MAXWELL_PUSH_WORDS) kept = MAXWELL_PUSH_WORDS;

  sp_buf out{};
  // Start of the text not yet copied. References that are not promoted simply stay in this run:
  // with cb3[2][1] in slot 0, "x = cb3[2][1] + cb4[0][0];" becomes "x = pcw[0] + cb4[0][0];".
  int64_t from = 0;
  for (int64_t i = 0; i < len; i++) {
    if (s[i] != 'c') continue;
    unsigned buf, elem, comp;
    int64_t end;
    if (!parse_ref(s, i, len, buf, elem, comp, end)) continue;
    if (promotable(buf, elem, comp)) {
      const unsigned off = elem * 16 + comp * 4;
      for (int k = 0; k < kept; k++) {
        if (words[k].buf == buf && words[k].off == off) {
          sp(&out, "%.*spcw[%d]", int(i - from), s + from, k);
          from = end;
          break;
        }
      }
    }
    i = end - 1;
  }
  sp(&out, "%.*s", int(len - from), s + from);
  // The old body is left in place here and the push fields are not filled in; glsl_finish frees
  // the body on failure.
  if (out.oom) {
    sp_free(&out);
    fail(ctx, "out of memory");
    return;
  }
  // s points into the old text, so it can go only after the last piece is copied. The new buffer
  // then passes to the caller through body.
  sp_free(body);
  *body = out;
  res->push_count = uint8_t(kept);
  // Entry k must describe the word that the text now reads as pcw[k], so the order is that of the
  // sorted table.
  for (int k = 0; k < kept; k++) {
    res->push_buf[k] = uint8_t(words[k].buf);
    res->push_off[k] = uint16_t(words[k].off);
  }
  res->push_base = stage == MAXWELL_STAGE_VS ? 0 : uint16_t(maxwell_push_base);
}

void checks(maxwell_ctx *ctx) {
  const maxwell_result *res = ctx->res;
  // Both would take binding 17 of the program's set.
  if (res->gmem_access && (res->cb_mask & (1u << 17))) fail(ctx, "cbuf %d clashes with gmem", 17);
  // Rejects a mask with a bit set at or above MAXWELL_CBUFS.
  if (res->cb_mask & ~((1u << MAXWELL_CBUFS) - 1)) fail(ctx, "cbuf index out of range");
  for (int k = 0; k < res->tex_count && k < MAXWELL_TEX_SLOTS; k++)
    if (res->tex[k].type == MAXWELL_TEX_3D && res->tex[k].shadow) fail(ctx, "3d shadow texture");
}

// Wraps the body in one of three shapes: structured text that needs only its flags declared, a
// loop around a switch on pc for branches, or a straight block.
void frame(maxwell_ctx *ctx, sp_buf *out, const sp_buf *body, bool has_branches) {
  const char *text = body->text ? body->text : "";
  const int n = int(body->len);
  if (ctx->structured) {
    for (int g = 0; g < ctx->struct_flags; g++) sp(out, "  bool g%d = false;\n", g);
    if (ctx->dispatch_used)
      for (int t = 0; t < ctx->brx_count; t++) sp(out, "  uint brx_t%d = 0u;\n", t);
    sp(out, "%.*s", n, text);
    return;
  }
  if (has_branches) {
    if (ctx->static_stacks) {
      sp(out, "  uint pc = 8u;\n");
    } else if (maxwell_glsl_stack_vars) {
      sp(out, "  uint pc = 8u; uint ssy_n = 0u, pbk_n = 0u, pcnt_n = 0u;\n");
      static const char *const stacks[3] = {"ssy", "pbk", "pcnt"};
      for (const char *s : stacks) {
        sp(out, "  uint");
        // Sixteen separate variables per stack, ssy0 to ssy15 and so on, in place of the arrays of
        // the other form.
        for (int k = 0; k < 16; k++) sp(out, "%s %s%d = 0u", k ? "," : "", s, k);
        sp(out, ";\n");
      }
    } else {
      sp(out,
         "  uint pc = 8u; uint ssy[16]; uint ssy_n = 0u; uint pbk[16]; uint pbk_n = 0u; uint pcnt[16]; uint "
         "pcnt_n = 0u;\n");
    }
    sp(out, "  bool exit_now = false;\n");
    // The body text lands inside the switch, with pc starting at 8. The guard ends the loop after
    // 100000 passes even if the program never sets exit_now.
    sp(out, "  for (uint guard = 0u; guard < 100000u; guard++) {\n  switch (pc) {\n");
    sp(out, "%.*s", n, text);
    // A break inside the switch leaves only the switch, so exit_now carries the exit to the loop.
    // Falling off the last case or reaching an unknown pc also ends the program.
    sp(out, "    exit_now = true; break;\n  default: exit_now = true; break;\n  }\n  if (exit_now) break;\n  }\n");
    return;
  }
  // The one-pass loop gives a break in the body a place to go: straight on to the epilogue.
  sp(out, "  do {\n%.*s  } while (false);\n", n, text);
}

// The sign of ltint[0].w picks the effect: positive blends towards a tint built from luminance,
// negative recolours by hue, zero leaves c0 alone.
void tint(sp_buf *out) {
  sp(out,
     "  if (ltint[0].w > 0.0f) { vec3 g = c0.rgb; float l = dot(g, vec3(0.299f, 0.587f, 0.114f));\n"
     "    c0.rgb = mix(g, ltint[0].rgb * pow(l, ltint[1].w) + ltint[1].rgb * l, ltint[0].w); }\n");
  if (maxwell_glsl_tint_branch) {
    // The recolour text begins with "else if", so an empty if must stand before it here. In the
    // other form it continues the luminance if above.
    sp(out, "  if (RECOLOUR) { if (false) {}\n");
    emit_recolour(out, "c0", "vec3", "vec4");
    sp(out, "  }\n");
  } else {
    emit_recolour(out, "c0", "vec3", "vec4");
  }
}

void epilogue(maxwell_ctx *ctx, sp_buf *out) {
  const shader_key *key = ctx->key;
  if (ctx->stage == MAXWELL_STAGE_VS) {
    if (key) {
      if (key->flip_y == 1) sp(out, "  gl_Position.y = -gl_Position.y;\n");
      if (key->flip_x == 1) sp(out, "  gl_Position.x = -gl_Position.x;\n");
      // Maps clip depth from -w..w to 0..w: z = -w becomes 0 and z = w stays w.
      if (key->depth_fix == 1) sp(out, "  gl_Position.z = (gl_Position.z + gl_Position.w) * 0.5f;\n");
    }
    return;
  }
  if (ctx->stage != MAXWELL_STAGE_FS) return;
  // Colour registers are packed: only enabled components take one. With fs_targets 0x1F, target 0
  // takes r0 to r3 and target 1 takes r4; a depth output then comes from r6.
  unsigned reg = 0;
  for (int t = 0; t < 8; t++) {
    const unsigned mask = (ctx->fs_targets >> (4 * t)) & 15;
    for (int c = 0; c < 4; c++) {
      if (!(mask & (1u << c))) continue;
      const unsigned r = reg++;
      const uint8_t cls = key ? key->target_class[t] : 0;
      // main declares only the used registers, so naming an unused one would not compile; its
      // component gets 0.
      if (!ctx->reg_used[r])
        sp(out, "  c%d[%d] = 0;\n", t, c);
      else if (cls == MAXWELL_CLASS_SINT || cls == MAXWELL_CLASS_UINT)
        sp(out, "  c%d[%d] = %s(r%u);\n", t, c, cls == MAXWELL_CLASS_SINT ? "int" : "uint", r);
      else
        sp(out, "  c%d[%d] = as_f(r%u);\n", t, c, r);
    }
  }
  // Must follow the colour writes, because the tint reads and changes c0.
  if (ctx->res->uses_tint) tint(out);
  if (ctx->fs_depth) {
    // One register is skipped after the last colour register.
    const unsigned r = reg + 1;
    if (r < 255 && ctx->reg_used[r])
      sp(out, "  gl_FragDepth = as_f(r%u);\n", r);
    else
      sp(out, "  gl_FragDepth = gl_FragCoord.z;\n");
  }
}

}  // namespace

void emit_recolour_window(sp_buf *out, const char *v3, int window, const char *colour, const char *weight) {
  // Window 0 has its selection in ltint[1], window 2 in ltint[3].
  const int u = window + 1;
  // Uses rc_kk, rc_hh0, rc_ss0 and rc_vv0, which emit_recolour must emit first. The hue distance
  // wraps around the circle: hue 0.95 against centre 0.05 gives fract(1.4) - 0.5 = -0.1. The
  // weight is full up to 0.6 of the width and fades to zero at the width, while a width of 0.5 or
  // more accepts every hue. The inner braces let the text appear twice without name clashes.
  sp(out,
     "      { float rc_dh = fract(rc_hh0 - ltint[%d].x + 0.5f) - 0.5f;\n"
     "        float rc_sd = smoothstep(0.5f * ltint[%d].z, ltint[%d].z + 1e-4f, rc_ss0);\n"
     "        %s = (ltint[%d].y >= 0.5f ? 1.0f : 1.0f - smoothstep(0.6f * ltint[%d].y, ltint[%d].y, abs(rc_dh))) * "
     "rc_sd;\n"
     "        float rc_hh = fract(ltint[%d].x + ltint[%d].x + rc_dh * ltint[%d].w);\n"
     "        float rc_ss = clamp(rc_ss0 * ltint[%d].y, 0.0f, 1.0f);\n"
     "        float rc_vv = min(rc_vv0 * ltint[%d].z, max(rc_vv0, 1.0f));\n"
     "        %s rc_k = clamp(abs(fract(%s(rc_hh) + rc_kk.xyz) * 6.0f - rc_kk.www) - rc_kk.xxx, 0.0f, 1.0f);\n"
     "        %s = pow(rc_vv * mix(%s(1.0f), rc_k, rc_ss), %s(2.2f)); }\n",
     u, u, u, weight, u, u, u, u, window, window, window, window, v3, v3, colour, v3, v3);
}

void emit_recolour(sp_buf *out, const char *target, const char *v3, const char *v4) {
  sp(out, "  else if (ltint[0].w < 0.0f) {\n");
  sp(out, "    %s rc_kk = %s(1.0f, 2.0f / 3.0f, 1.0f / 3.0f, 3.0f);\n", v4, v4);
  // The hue work is done on gamma-encoded values, and each window raises its result to 2.2 again.
  // Negative input is clamped first, since pow is undefined for it.
  sp(out, "    %s rc_g = pow(max(%s.rgb, %s(0.0f)), %s(1.0f / 2.2f));\n", v3, target, v3, v3);
  // Hue is a fraction of the circle: pure green gives 2 / 6 = 0.333, and fract brings negative
  // values back into range. Greys and black skip the divisions and get hue or saturation 0.
  sp(out,
     "    float rc_mx = max(rc_g.r, max(rc_g.g, rc_g.b)), rc_mn = min(rc_g.r, min(rc_g.g, rc_g.b));\n"
     "    float rc_d = rc_mx - rc_mn, rc_hh0 = 0.0f;\n"
     "    if (rc_d > 1e-6f) {\n"
     "      if (rc_mx == rc_g.r) rc_hh0 = (rc_g.g - rc_g.b) / rc_d;\n"
     "      else if (rc_mx == rc_g.g) rc_hh0 = 2.0f + (rc_g.b - rc_g.r) / rc_d;\n"
     "      else rc_hh0 = 4.0f + (rc_g.r - rc_g.g) / rc_d;\n"
     "      rc_hh0 = fract(rc_hh0 / 6.0f); }\n"
     "    float rc_ss0 = rc_mx > 1e-6f ? rc_d / rc_mx : 0.0f, rc_vv0 = rc_mx;\n");
  sp(out, "    %s rc_r = %s(0.0f); float rc_m = 0.0f;\n", v3, v3);
  emit_recolour_window(out, v3, 0, "rc_r", "rc_m");
  sp(out, "    if (ltint[2].w < 0.0f) { %s rc_r2 = %s(0.0f); float rc_m2 = 0.0f;\n", v3, v3);
  emit_recolour_window(out, v3, 2, "rc_r2", "rc_m2");
  // Overlapping windows are averaged by weight: 0.5 and 0.25 mix the colours 2:1 and blend at
  // 0.75. With both weights zero the division is skipped and the colour stays as it was.
  sp(out,
     "      float rc_w = rc_m + rc_m2;\n"
     "      if (rc_w > 0.0f) { rc_r = (rc_r * rc_m + rc_r2 * rc_m2) / rc_w; rc_m = min(rc_w, 1.0f); }\n    }\n");
  sp(out, "    %s.rgb = mix(%s.rgb, rc_r, rc_m);\n  }\n", target, target);
}

// Consumes the context: it is freed on every path, so the caller may use only the returned result
// afterwards.
maxwell_result *glsl_finish(maxwell_ctx *ctx, bool has_branches) {
  maxwell_result *res = ctx->res;
  sp_buf body{};
  if (!ctx->failed) glsl_rewrite(ctx, ctx->body.text ? ctx->body.text : "", ctx->body.len, &body);
  sp_free(&ctx->body);
  // Runs on the rewritten text, so the references it counts are those that reach the final source.
  if (!ctx->failed) push_promote(ctx, &body);
  if (!ctx->failed) checks(ctx);
  if (!ctx->failed && body.oom) fail(ctx, "out of memory");
  if (ctx->failed) {
    sp_free(&body);
    maxwell_ctx_free(ctx);
    return res;
  }

  res->in_mask = ctx->in_mask;
  res->out_mask = ctx->stage == MAXWELL_STAGE_FS ? ctx->fs_targets : ctx->out_mask;
  // A buffer with its dynamic bit set reports 0; otherwise the size is 16 bytes per slot, so 3
  // slots give 48.
  for (int n = 0; n < MAXWELL_CBUFS; n++)
    res->cb_static_bytes[n] = (res->cb_dynamic_mask & (1u << n)) ? 0 : 16 * ctx->cb_slots[n];

  sp_buf out{};
  const bool lazy = shader_gmem_lazy_chunked();
  glsl_prelude(&out, res->gmem_access && lazy);
  const bool exact = ctx->stage == MAXWELL_STAGE_VS || ctx->stage == MAXWELL_STAGE_GS ||
                     maxwell_switch_value(&g_exact_h2f, 0) != 0;
  glsl_prelude_half(&out, exact);
  if (ctx->qswap) glsl_prelude_qswap(&out);
  if (maxwell_glsl_fast_minmax) glsl_prelude_fast_minmax(&out);
  glsl_declarations(ctx, &out);
  // A stage binds every uniform block it declares: one the device cannot
  // bind would fail the pipeline instead, without saying why.
  if (maxwell_stage_ubos && ctx->uniform_blocks > maxwell_stage_ubos)
    fail(ctx, "%u uniform buffers in one stage, the device binds %u", ctx->uniform_blocks, maxwell_stage_ubos);
  if (ctx->failed) {
    sp_free(&out);
    sp_free(&body);
    maxwell_ctx_free(ctx);
    return res;
  }

  sp(&out, "void main() {\n");
  if (ctx->stage == MAXWELL_STAGE_VS) {
    // Outputs start with defined values, because GLSL leaves an output undefined if the body never
    // writes it.
    sp(&out, "  gl_Position = vec4(0, 0, 0, 1);\n");
    for (int i = 0; i < 32; i++)
      if (ctx->out_mask & (1u << i)) sp(&out, "  v%d = vec4(0, 0, 0, 1);\n", i);
    if (res->writes_psize) sp(&out, "  gl_PointSize = 0.0f;\n");
  }
  // Used registers start at zero, since GLSL locals are otherwise undefined. Index 255 is left out
  // and gets no variable.
  for (int r = 0; r < 255; r++)
    if (ctx->reg_used[r]) sp(&out, "  uint r%d = 0u;\n", r);
  for (int p = 0; p < 7; p++)
    if (ctx->pred_used[p]) sp(&out, "  bool p%d = false;\n", p);
  // Condition flags for bodies that set them, as the integer conversion does with ccz and ccs.
  if (ctx->carry) sp(&out, "  uint cc = 0u; bool ccz = false, ccs = false;\n");
  if (ctx->lmem)
    sp(&out, "  uint lmem[%u]; for (int li_ = 0; li_ < %u; li_++) lmem[li_] = 0u;\n", ctx->lmem_words,
       ctx->lmem_words);
  frame(ctx, &out, &body, has_branches);
  // Comes after the frame has closed, so every way out of the body passes through it while the
  // registers are still in scope.
  epilogue(ctx, &out);
  sp(&out, "}\n");
  sp_free(&body);

  if (out.oom) {
    sp_free(&out);
    fail(ctx, "out of memory");
  } else {
    // The text now belongs to the result, so the buffer is not freed on this path.
    res->glsl = out.text;
  }
  maxwell_ctx_free(ctx);
  return res;
}
