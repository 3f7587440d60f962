// GLSL of the plastic look (see plastic_glsl.h). All lengths are in
// framebuffer pixels; the piece's rectangle, rounding and depth arrive
// already scaled by the UI side.
#include "ui/toolkit/plastic_glsl.h"

namespace {

// GLSL allows nothing but comments and white space before #version, so this text opens with it
// directly after the raw string's parenthesis, and every other part is appended behind it.
const char *k_head = R"(#version 450
)";

// The first five vectors mirror plastic_piece field by field, 80 bytes, so the order here and in
// that struct must change together. f0 and f1 follow at offsets 80 and 96, which makes 112 bytes,
// inside the 128 that Vulkan guarantees for push constants. The meaning of q depends on the kind:
// q0 is the rim width of a pill or the band width of a ring, and q1 is the rim shade of a pill or
// the patch size of a slab.
const char *k_push = R"(
layout(push_constant) uniform P {
  vec4 rect;  // min x, min y, max x, max y
  vec4 col;   // main colour, straight alpha
  vec4 col2;  // patches, stripes or rim
  vec4 p;     // rounding, depth, gloss, kind
  vec4 q;     // q0, q1, 0, 0
  vec4 f0;    // framebuffer w, h, pointer x, y (-1, -1: none)
  vec4 f1;    // scale, glare, small copy present, pre-rotation
} pc;
layout(set = 0, binding = 0) uniform sampler2D small_copy;
)";

// Distances are in pixels and negative inside, so clamp(0.5 - d) spreads the edge over one pixel:
// d = -0.5 covers fully, d = 0.5 not at all. A ring measures from its band's centre line; with w =
// 8 and corners rounder than 4, the outer edge has dc = 4 and d = 0. shade returns premultiplied
// colour with the shadow composited underneath, hence a + sh * (1 - a); an inset returns early and
// casts none. With glare 0.2, glare_guard scales red by 0.8 at brightness 0.10 or less and leaves
// colours alone from 0.45 up.
const char *k_lib = R"(
float sdbox(vec2 p, vec2 b, float r) {
  vec2 q = abs(p) - b + r;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}
// The outward normal of the nearest side or corner, with the signs of p.
vec2 sdgrad(vec2 p, vec2 b, float r) {
  vec2 q = abs(p) - b + r;
  vec2 g = (q.x > 0.0 && q.y > 0.0) ? normalize(q) : (q.x > q.y ? vec2(1.0, 0.0) : vec2(0.0, 1.0));
  return g * vec2(p.x < 0.0 ? -1.0 : 1.0, p.y < 0.0 ? -1.0 : 1.0);
}
float hash21(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }
float vnoise(vec2 p) {
  vec2 i = floor(p), f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(hash21(i), hash21(i + vec2(1.0, 0.0)), u.x), mix(hash21(i + vec2(0.0, 1.0)), hash21(i + vec2(1.0, 1.0)), u.x), u.y);
}
// Over a dark game, light pieces come down a little and stay warm.
vec3 glare_guard(vec3 c, float bright) {
  float g = pc.f1.y;
  if (g <= 0.0) return c;
  float k = smoothstep(0.10, 0.45, bright);
  return c * mix((1.0 - g) * vec3(1.0, 0.975, 0.93), vec3(1.0), k);
}
vec4 shade(vec2 px, float bright) {
  const vec3 L = normalize(vec3(-0.45, -0.75, 0.85));
  const vec3 H = normalize(L + vec3(0.0, 0.0, 1.0));
  vec2 c = 0.5 * (pc.rect.xy + pc.rect.zw), hs = 0.5 * (pc.rect.zw - pc.rect.xy);
  vec2 lp = px - c;
  float r = min(pc.p.x, min(hs.x, hs.y));
  int k = int(pc.p.w + 0.5);
  float px1 = max(pc.f1.x, 0.75);
  float depth = pc.p.y, gloss = pc.p.z, alpha = pc.col.a, w = pc.q.x;
  float d0 = sdbox(lp, hs, r);
  vec2 g = sdgrad(lp, hs, r);
  if (k == 1) {
    float cov = clamp(0.5 - d0, 0.0, 1.0);
    if (cov <= 0.0) return vec4(0.0);
    float u = 1.0 - clamp(-d0 / max(0.8 * depth, 1e-3), 0.0, 1.0);
    vec3 n = normalize(vec3(-0.8 * u * g, sqrt(max(1.0 - u * u, 0.0)) + 0.1));
    vec3 colr = pc.col.rgb * (0.6 + 0.4 * max(dot(n, L), 0.0) / L.z);
    float s = smoothstep(-1.4 * depth, 0.3 * depth, sdbox(lp - vec2(0.0, 0.9 * depth), hs, r));
    colr *= 1.0 - 0.38 * s;
    float lip = (1.0 - smoothstep(0.0, 2.0 * px1, -d0)) * clamp(g.y, 0.0, 1.0);
    colr = mix(colr, vec3(1.0), 0.30 * lip);
    colr = glare_guard(colr, bright);
    float a = cov * alpha;
    return vec4(colr * a, a);
  }
  float d, u, dc = 0.0;
  vec3 n;
  if (k == 3) {
    vec2 hs2 = hs - 0.5 * w;
    float r2 = max(r - 0.5 * w, 0.0);
    dc = sdbox(lp, hs2, r2);
    if (dc < -(0.5 * w + 2.0 * depth + 2.0)) return vec4(0.0);
    d = abs(dc) - 0.5 * w;
    u = clamp(dc / max(0.5 * w, 1e-3), -1.0, 1.0);
    g = sdgrad(lp, hs2, r2);
    n = normalize(vec3(0.9 * u * g, sqrt(max(1.0 - u * u, 0.0)) + 0.08));
  } else {
    d = d0;
    float bevel = k == 0 ? 1.2 * depth : max(min(1.1 * depth, 0.9 * min(hs.x, hs.y)), 1.0);
    u = 1.0 - clamp(-d / max(bevel, 1e-3), 0.0, 1.0);
    vec2 tilt = lp / max(hs, vec2(1e-3)) * (k == 2 ? 0.10 : 0.025);
    n = normalize(vec3(0.95 * u * g + tilt, sqrt(max(1.0 - u * u, 0.0)) + 0.04));
  }
  float cov = clamp(0.5 - d, 0.0, 1.0);
  vec2 off = vec2(0.18, 0.55) * depth;
  float sh;
  if (k == 3 && dc < -0.5 * w)
    sh = smoothstep(-1.3 * depth, 0.0, sdbox(lp - 0.8 * off, hs - w, max(r - w, 0.0))) * 0.45;
  else
    sh = (1.0 - smoothstep(-0.7 * depth, 1.6 * depth, sdbox(lp - off, hs, r))) * (k == 0 ? 0.55 : 0.42);
  sh *= alpha;
  if (cov <= 0.0) return sh > 0.002 ? vec4(0.0, 0.0, 0.0, sh) : vec4(0.0);

  vec3 base = pc.col.rgb;
  float rimk = 0.0, rimline = 0.0;
  if (k == 3) {
    base = mix(pc.col2.rgb, pc.col.rgb, smoothstep(-0.30, 0.05, u));
  } else if (k == 0 && pc.q.y > 0.0) {
    vec2 pp = (px - pc.rect.xy) / pc.q.y;
    float m = 0.65 * vnoise(pp) + 0.35 * vnoise(2.3 * pp + vec2(17.0, 5.0));
    base = mix(pc.col.rgb, pc.col2.rgb, smoothstep(0.2, 0.8, m));
  } else if (k == 2 && w > 0.0) {
    float id = -d;
    float inner = smoothstep(w, w + max(0.8 * min(hs.x, hs.y), 1.0), id);
    base *= 1.0 - pc.q.y * (1.0 - inner);
    rimk = 1.0 - smoothstep(w - 0.6 * px1, w + 0.6 * px1, id);
    rimline = 1.0 - smoothstep(0.0, 1.3 * px1, abs(id - w));
  }
  float diff = max(dot(n, L), 0.0);
  vec3 colr = base * (0.58 + 0.42 * diff / L.z);
  if (k == 2) colr *= mix(1.06, 0.80, smoothstep(-0.9, 1.0, lp.y / max(hs.y, 1e-3)));
  float e = k == 0 ? 28.0 : 36.0;
  float spec = max(pow(max(dot(n, H), 0.0), e) - pow(H.z, e), 0.0) * gloss * (k == 3 ? 1.6 : 1.25);
  colr += spec;
  float rim = u * u * dot(g, normalize(-L.xy));
  if (rim > 0.0) colr = mix(colr, vec3(1.0), rim * 0.38 * (0.4 + gloss));
  else colr *= 1.0 + 0.30 * rim;
  float sheen = 0.0;
  if (k == 2) {
    float i = max(min(0.55 * depth, 0.3 * hs.y), 1.0);
    vec2 bh = vec2(hs.x - 1.2 * i, 0.46 * hs.y);
    float db = sdbox(lp - vec2(0.0, -0.42 * hs.y), max(bh, vec2(0.0)), min(r, bh.y));
    sheen += (1.0 - smoothstep(-0.8 * px1, 0.8 * px1, db)) * mix(0.50, 0.06, clamp((lp.y + hs.y) / max(hs.y, 1e-3), 0.0, 1.0)) * gloss;
  } else if (k == 0) {
    sheen += smoothstep(0.55, 0.0, abs(dot(lp / max(hs, vec2(1e-3)), normalize(vec2(0.55, 1.0))) + 0.62)) * 0.085 * gloss * (1.0 - u);
  }
  vec2 ptr = pc.f0.z >= 0.0 ? pc.f0.zw : c + vec2(-hs.x, -1.4 * hs.y);
  vec2 hc = c + clamp(0.35 * (ptr - c), -0.8 * hs, 0.8 * hs) + vec2(0.0, -0.25 * hs.y);
  float R = k == 0 ? 0.65 * max(hs.x, hs.y) : max(0.55 * hs.x, 1.2 * hs.y);
  vec2 dd = (px - hc) / vec2(1.0, 0.75);
  sheen += exp(-dot(dd, dd) / max(R * R, 1e-3)) * (k == 0 ? 0.05 : 0.10) * gloss;
  colr = mix(colr, vec3(1.0), clamp(sheen, 0.0, 1.0));
  if (rimk > 0.0) colr = mix(colr, pc.col2.rgb * (0.80 + 0.30 * diff / L.z) + spec, rimk);
  colr *= 1.0 - 0.30 * (1.0 - smoothstep(0.0, 1.6 * px1, -d));
  if (k == 3) colr *= 1.0 - 0.30 * (1.0 - smoothstep(0.0, 1.4 * px1, dc + 0.5 * w));
  if (k == 2) colr *= 1.0 - 0.22 * rimline;
  colr = glare_guard(colr, bright);
  float a = cov * alpha;
  return vec4(colr * a, a + sh * (1.0 - a));
}
)";

// Builds the quad from the vertex index alone: 0 to 3 give (0,0), (1,0), (0,1), (1,1), the order
// of a triangle strip. The margin must exceed the shadow's reach in shade, or the shadow is cut
// off: at depth 10 it reaches 0.55 * 10 + 1.6 * 10 = 21.5 pixels down and the margin is 29.
// Pre-rotation turns the clip position but not v_px, so shading stays in unrotated pixels.
// Brightness is the mean luma of 32 samples near the copy's four edges; without a copy it stays 1,
// which switches the glare dimming off.
const char *k_vert_main = R"(
layout(location = 0) out vec2 v_px;
layout(location = 1) flat out float v_bright;
void main() {
  vec2 corner = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));
  float m = pc.p.y * 2.6 + 3.0;  // room for the shadow
  vec2 px = mix(pc.rect.xy - m, pc.rect.zw + m, corner);
  vec2 cl = 2.0 * px / pc.f0.xy - 1.0;
  int rot = int(pc.f1.w + 0.5);
  if (rot == 1) cl = vec2(-cl.y, cl.x);
  else if (rot == 2 || rot == 3) cl = vec2(cl.y, -cl.x);
  gl_Position = vec4(cl, 0.0, 1.0);
  v_px = px;
  float b = 1.0;
  if (pc.f1.z > 0.5) {
    const vec3 luma = vec3(0.2126, 0.7152, 0.0722);
    float s = 0.0;
    for (int i = 0; i < 8; i++) {
      float t = (float(i) + 0.5) / 8.0;
      s += dot(textureLod(small_copy, vec2(0.04, t), 0.0).rgb, luma);
      s += dot(textureLod(small_copy, vec2(0.96, t), 0.0).rgb, luma);
      s += dot(textureLod(small_copy, vec2(t, 0.05), 0.0).rgb, luma);
      s += dot(textureLod(small_copy, vec2(t, 0.95), 0.0).rgb, luma);
    }
    b = s / 32.0;
  }
  v_bright = b;
}
)";

// The inputs must keep the locations and the flat qualifier of the vertex outputs. Pixels of the
// margin that neither the piece nor its shadow touches come back with zero alpha and are dropped.
// The colour written is already multiplied by alpha, so blending must not multiply it again.
const char *k_frag_main = R"(
layout(location = 0) in vec2 v_px;
layout(location = 1) flat in float v_bright;
layout(location = 0) out vec4 o_col;
void main() {
  vec4 c = shade(v_px, v_bright);
  if (c.a <= 0.0) discard;
  o_col = c;
}
)";

// The divisor is fixed, so the render target has to be 64 x 32 as well. uv holds the region's
// origin in xy and its extent in zw, in texture coordinates. For texel 0 the four horizontal
// samples fall at 0.125, 0.375, 0.625 and 0.875 of a texel, each divided by 64 and then mapped
// into the region.
const char *k_bg = R"(#version 450
// Each texel of the 64 x 32 copy is the mean of 4 x 4 samples spread evenly
// over its part of the game image's region.
layout(set = 0, binding = 0) uniform sampler2D scene;
layout(push_constant) uniform B { vec4 uv; } pc;
layout(location = 0) out vec4 o_col;
void main() {
  vec2 xy = floor(gl_FragCoord.xy);
  vec3 s = vec3(0.0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 4; i++) {
      vec2 t = (xy + (vec2(float(i), float(j)) + 0.5) / 4.0) / vec2(64.0, 32.0);
      s += textureLod(scene, pc.uv.xy + t * pc.uv.zw, 0.0).rgb;
    }
  o_col = vec4(s / 16.0, 1.0);
}
)";

}  // namespace

// The order matters because GLSL needs declarations before use: the library reads pc, and main
// comes last. The vertex stage carries the library along without calling it.
std::string plastic_vert_glsl(void) { return std::string(k_head) + k_push + k_lib + k_vert_main; }
// Sharing k_push with the vertex stage keeps both views of the push block identical; main here
// calls shade from k_lib.
std::string plastic_frag_glsl(void) { return std::string(k_head) + k_push + k_lib + k_frag_main; }
// Returns a string literal, valid for the whole run, with its own #version and push block, so
// k_head and k_push must not be put before it.
const char *plastic_bg_glsl(void) { return k_bg; }
