// The structurer's equivalence check (see maxwell_struct_kit.h).
#include "maxwell_struct_kit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "maxwell_flow_interp.h"
#include "nvn/shader/maxwell_emit.h"
#include "support/shader_kit.h"

namespace {

// Serves both as the number of work groups dispatched and as the bound of the comparison loop, so
// the captured values and the interpreter runs cover the same invocations.
constexpr uint32_t kInvocations = 8;

std::string hex(uint32_t v) {
  char t[16];
  snprintf(t, sizeof t, "%#x", v);
  return t;
}

// Registers of every invocation, invocation-major.
bool run(vkh_context &vk, const maxwell_result *r, const std::string &text, const struct_image &im,
         const std::vector<int> &registers, std::vector<uint32_t> &out, std::string &error) {
  shk_compute c;
  c.cs.result = r;
  c.cs.glsl = text;
  c.cs.cb[1] = im.consts;
  c.groups[0] = kInvocations;
  c.capture = registers;
  if (!shk_run_compute(vk, c, error)) return false;
  out = c.captured;
  // A capture of any other size counts as a failure, because struct_check indexes the values by
  // invocation and register without a bounds check of its own.
  return out.size() == size_t(kInvocations) * registers.size();
}


}  // namespace

struct_image struct_image_make(const std::vector<uint64_t> &words, const std::vector<uint32_t> &consts) {
  struct_image im;
  im.words = words;
  im.consts = consts;
  // The constants start at the limit, not right after the words: 8 words take 64 bytes, so the
  // limit is 256 and bytes 64 to 255 stay zero, while 40 words give a limit of 320.
  im.limit = std::max<uint32_t>(uint32_t(words.size() * 8), 0x100);
  im.bytes.assign(im.limit + consts.size() * 4, 0);
  memcpy(im.bytes.data(), words.data(), words.size() * 8);
  if (!consts.empty()) memcpy(im.bytes.data() + im.limit, consts.data(), consts.size() * 4);
  return im;
}

maxwell_result *struct_translate(const struct_image &im, bool structured) {
  // The switch and the constant data are globals read during translation, so they are set just
  // around the call. The pointer goes into im.bytes and is cleared before the image can go away.
  maxwell_glsl_structured = structured;
  maxwell_const_data = im.bytes.data() + im.limit;
  maxwell_const_size = uint32_t(im.bytes.size() - im.limit);
  maxwell_result *r = maxwell_translate(im.bytes.data(), im.limit, MAXWELL_STAGE_CS, nullptr);
  maxwell_glsl_structured = 0;
  maxwell_const_data = nullptr;
  maxwell_const_size = 0;
  return r;
}

// A program without branches passes too, so this alone does not show that the structurer did any
// work; null text does not pass.
bool struct_text_structured(const char *glsl) { return glsl && !strstr(glsl, "switch (pc)"); }

namespace {

// lavapipe (Mesa 22.3) loses the values of an invocation that left a loop
// while others of its group still iterate (a value computed from a loop
// variable before its update reads the later update), so every invocation
// runs alone in its own work group: the program reads the work-group index
// where it read the invocation index.
struct_image one_per_group(const struct_image &im) {
  std::vector<uint64_t> words = im.words;
  for (size_t i = 0; i < words.size(); i++) {
    const uint64_t w = words[i];
    // Every fourth word, starting with word 0, is a control word and must stay as it is. In a
    // matching instruction only bits 20 to 27 change, from 0x21 to 0x25, so its register and
    // predicate survive.
    if (i % 4 && ((w >> 48) & 0xFFF8) == 0xF0C8 && ((w >> 20) & 0xFF) == 0x21)
      words[i] = (w & ~(0xFFull << 20)) | 0x25ull << 20;
  }
  return struct_image_make(words, im.consts);
}

}  // namespace

struct_verdict struct_check(vkh_context &vk, const struct_image &original, const std::vector<int> &registers,
                            const struct_mutation &mutate, bool interpret) {
  struct_verdict v;
  const struct_image im = one_per_group(original);
  maxwell_result *s = struct_translate(im, true);
  maxwell_result *m = struct_translate(im, false);
  std::vector<uint32_t> got_s, got_m;
  std::string error;
  if (!s->glsl || !m->glsl) {
    v.problem = std::string("translation failed: ") + (s->glsl ? m->error : s->error);
  } else {
    // The state machine's text tells whether the program branches at all; without that,
    // straight-line code would be reported as structured.
    v.branches = !struct_text_structured(m->glsl);
    v.structured = v.branches && struct_text_structured(s->glsl);
    const std::string text = mutate ? mutate(s->glsl) : std::string();
    if (!run(vk, s, text, im, registers, got_s, error)) v.problem = "structured form: " + error;
    else if (!run(vk, m, std::string(), im, registers, got_m, error)) v.problem = "state machine: " + error;
  }
  if (v.problem.empty()) {
    // The interpreter runs the original words with the invocation index set to t, which equals the
    // work-group index the rewritten program reads on the device.
    flow_interp_input in;
    in.words = original.words.data();
    in.nwords = maxwell_program_words(original.words.data(), uint32_t(original.words.size()));
    in.cb[1] = im.consts;
    for (uint32_t t = 0; t < kInvocations && v.problem.empty(); t++) {
      in.tid[0] = t;
      flow_interp_state st;
      if (interpret && !flow_interp_run(in, st, error)) {
        v.problem = "interpreter: " + error;
        break;
      }
      for (size_t k = 0; k < registers.size(); k++) {
        // Values lie invocation by invocation: with 10 registers, invocation 2 and k = 3 give
        // index 23.
        const size_t at = t * registers.size() + k;
        const std::string where = "invocation " + std::to_string(t) + " r" + std::to_string(registers[k]);
        if (got_s[at] != got_m[at]) {
          v.problem = where + ": structured " + hex(got_s[at]) + ", state machine " + hex(got_m[at]);
          // This leaves only the register loop; the outer loop then ends because its condition
          // sees the problem, so just the first mismatch is reported.
          break;
        }
        if (interpret && got_m[at] != st.r[size_t(registers[k])]) {
          v.problem = where + ": state machine " + hex(got_m[at]) + ", interpreter " + hex(st.r[size_t(registers[k])]);
          break;
        }
      }
    }
  }
  if (!v.problem.empty() && s->glsl) {
    const std::string text = s->glsl;
    const size_t at = text.find("void main()");
    v.problem += "\n--- structured body ---\n" + text.substr(at == std::string::npos ? 0 : at);
  }
  // The problem text holds copies of the error and the GLSL, so both results can be freed here.
  maxwell_free(s);
  maxwell_free(m);
  return v;
}
