// The structurer's equivalence check: one compute program translated twice,
// structured and as the state machine, both run on lavapipe (validation
// layer on) in eight invocations (each in a work group of its own), their
// registers compared with each other
// and the state machine's with the CPU interpreter's.
//
// The two forms come from the device default of the structuring switch
// (maxwell_glsl_structured), so a process that uses this kit runs with
// CORVHOST_VK_STATIC_STACKS=1 and without CORVHOST_VK_STRUCTURE: both forms
// then resolve the branch stacks and differ only in the structurer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nvn/shader/maxwell.h"
#include "support/vk_harness.h"

// A compute program's bytes: words, zeros up to the limit (at least 0x100,
// so jump tables are looked for), then constant buffer 1.
struct struct_image {
  std::vector<uint8_t> bytes;
  uint32_t limit = 0;
  std::vector<uint32_t> consts;
  std::vector<uint64_t> words;
};
struct_image struct_image_make(const std::vector<uint64_t> &words, const std::vector<uint32_t> &consts = {});

// Translates with the structurer on or off (the caller frees the result).
maxwell_result *struct_translate(const struct_image &im, bool structured);
// The text has no pc switch.
bool struct_text_structured(const char *glsl);

struct struct_verdict {
  bool branches = false;    // the state machine has a pc switch
  bool structured = false;  // ... and the structurer took the program
  std::string problem;      // empty: both forms agree with each other and with the interpreter
};

// Text of the structured form before it is compiled (a wrong structurer).
using struct_mutation = std::function<std::string(const std::string &)>;

// interpret = false: the program has words the interpreter does not know;
// the two forms are compared with each other only.
struct_verdict struct_check(vkh_context &vk, const struct_image &im, const std::vector<int> &registers,
                            const struct_mutation &mutate = nullptr, bool interpret = true);
