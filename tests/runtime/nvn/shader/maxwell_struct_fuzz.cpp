// Random branchy programs through the structurer: every two input bytes
// make one word from the control-flow vocabulary (conditional and plain
// branches anywhere in the program, stack pushes and pops, EXIT, a BRX fed
// by a load from a table in the input's tail), with structuring and the
// static stacks on. Two oracles: a translation that succeeds compiles and
// validates, whichever form it took (the compile gate); and a program the
// structurer took, which the CPU interpreter runs to its end, computes the
// same registers structured as the state machine does on lavapipe, with the
// validation layer on and silent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "maxwell_flow_interp.h"
#include "maxwell_struct_kit.h"
#include "nvn/shader/maxwell.h"
#include "nvn/shader/maxwell_emit.h"
#include "support/shader_gate.h"

// Mesa and the validation layer keep caches for the life of the process.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libvulkan_lvp\nleak:libVkLayer_khronos_validation\nleak:libLLVM\n";
}

namespace {

vkh_context *g_vk = nullptr;

// The structured and the state-machine forms of a program that ends, run
// on lavapipe; aborts when they differ or the layer spoke.
void compare_on_gpu(const std::vector<uint64_t> &words, const std::vector<uint32_t> &table) {
  flow_interp_input in;
  in.words = words.data();
  in.nwords = maxwell_program_words(words.data(), uint32_t(words.size()));
  in.cb[1] = table;
  flow_interp_state st;
  std::string error;
  // A program that runs away or reads a word the interpreter does not
  // know is left to the compile gate.
  if (!flow_interp_run(in, st, error, 20000)) return;
  if (!g_vk) {
    g_vk = new vkh_context;
    if (!vkh_init(*g_vk, error)) {
      fprintf(stderr, "no Vulkan device: %s\n", error.c_str());
      abort();
    }
  }
  const struct_verdict v = struct_check(*g_vk, struct_image_make(words, table), {1, 2}, nullptr, false);
  if (!v.problem.empty() || !g_vk->messages.empty()) {
    fprintf(stderr, "%s\n", v.problem.c_str());
    for (const std::string &m : g_vk->messages) fprintf(stderr, "validation: %s\n", m.c_str());
    abort();
  }
}

constexpr uint64_t CTRL = 0x001f8000fc0007e0ull;

uint64_t transfer(uint32_t top12, uint32_t pc, uint32_t target, unsigned guard) {
  return uint64_t(top12) << 52 | uint64_t((target - (pc + 8)) & 0xFFFFFF) << 20 | uint64_t(guard) << 16 | 0xF;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // The structurer runs over resolved branch stacks; the kit's forms come
  // from the device default (see maxwell_struct_kit.h).
  setenv("CORVHOST_VK_STATIC_STACKS", "1", 1);
  unsetenv("CORVHOST_VK_STRUCTURE");
  // Programs of a few words hardly branch: inputs may reach their full
  // length at once (the bounded run is short), unless a flag says otherwise.
  static std::vector<char *> args;
  bool len_control = false;
  for (int k = 0; k < *argc; k++) {
    args.push_back((*argv)[k]);
    len_control |= strncmp((*argv)[k], "-len_control=", 13) == 0;
  }
  static char flag[] = "-len_control=0";
  if (!len_control) args.push_back(flag);
  *argc = int(args.size());
  args.push_back(nullptr);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  maxwell_glsl_structured = 1;
  const size_t count = std::min<size_t>(size / 2, 200);
  // Instruction slots: index i of the program is word 4 (i / 3) + 1 + i % 3.
  auto slot = [](size_t i) { return uint32_t(4 * (i / 3) + 1 + i % 3); };
  const uint32_t nwords = slot(count) + 1;
  std::vector<uint64_t> words(nwords + 4, 0);
  for (uint32_t w = 0; w < words.size(); w += 4) words[w] = CTRL;
  for (size_t i = 0; i < count; i++) {
    const uint8_t op = data[2 * i], arg = data[2 * i + 1];
    const uint32_t pc = slot(i) * 8;
    const uint32_t target = slot(arg % (count + 1)) * 8;
    const unsigned guard = (op >> 4) & 0xF;
    uint64_t w;
    switch (op & 15) {
      case 0: w = transfer(0xE24, pc, target, guard); break;                            // BRA
      case 1: w = transfer(0xE24, pc, target, 7); break;                                // BRA, always
      case 2: w = transfer(0xE29, pc, target, 7) & ~0xFull; break;                      // SSY
      case 3: w = transfer(0xE2A, pc, target, 7) & ~0xFull; break;                      // PBK
      case 4: w = transfer(0xE2B, pc, target, 7) & ~0xFull; break;                      // PCNT
      case 5: w = uint64_t(0xF0F8) << 48 | uint64_t(guard) << 16 | 0xF; break;          // SYNC
      case 6: w = uint64_t(0xE34) << 52 | uint64_t(guard) << 16 | 0xF; break;           // BRK
      case 7: w = uint64_t(0xE35) << 52 | uint64_t(guard) << 16 | 0xF; break;           // CONT
      case 8: w = uint64_t(0xE30) << 52 | uint64_t(guard) << 16 | 0xF; break;           // EXIT
      case 9: w = uint64_t(0xEF94) << 48 | 1ull << 36 | uint64_t(arg & 0x3C) << 20 | 0xFF00 | 2; break;  // LDC r2
      case 10: w = uint64_t(0xE25) << 52 | uint64_t(guard) << 16 | 2 << 8 | 0xF; break; // BRX r2
      case 11: w = uint64_t(0x366) << 52 | 2ull << 49 | 7ull << 39 | uint64_t(arg) << 20 | (op & 7) << 3 | 7; break;  // ISETP
      // IADD32I r1 += an immediate of its own (never 0), so the registers
      // tell which of them ran.
      default: w = uint64_t(0x1C) << 56 | uint64_t(arg | (i + 1) << 8) << 20 | 1 << 8 | 1 | uint64_t(guard) << 16; break;
    }
    words[slot(i)] = w;
  }
  words[nwords - 1] = uint64_t(0xE30) << 52 | 7ull << 16 | 0xF;  // EXIT
  words[nwords] = 0xe2400fffff87000full;                          // the program's end
  // The table: entries relative to a BRX, taken from the input again.
  const uint32_t limit = std::max<uint32_t>(uint32_t(words.size() * 8), 0x100);
  std::vector<uint8_t> bytes(limit + 64, 0);
  memcpy(bytes.data(), words.data(), words.size() * 8);
  for (size_t k = 0; k < 16 && k < size; k++) {
    const uint32_t e = uint32_t(data[k] % (count + 1)) * 8;
    memcpy(bytes.data() + limit + 4 * k, &e, 4);
  }
  maxwell_const_data = bytes.data() + limit;
  maxwell_const_size = 64;
  maxwell_result *r = maxwell_translate(bytes.data(), limit, MAXWELL_STAGE_CS, nullptr);
  std::string error;
  if (!shader_gate(r, nullptr, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    abort();
  }
  if (!r->glsl && strcmp(r->error, "structured control flow: a goto was left") == 0) {
    fprintf(stderr, "%s\n", r->error);
    abort();
  }
  const bool structured = r->glsl && strstr(r->glsl, "switch (pc)") == nullptr;
  maxwell_free(r);
  maxwell_const_data = nullptr;
  maxwell_const_size = 0;
  maxwell_glsl_structured = 0;
  if (structured) {
    std::vector<uint32_t> table(16);
    memcpy(table.data(), bytes.data() + limit, 64);
    compare_on_gpu(words, table);
  }
  return 0;
}
