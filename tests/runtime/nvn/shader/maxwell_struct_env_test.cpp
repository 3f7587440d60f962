// The structuring switches, each read once per process, so this program is
// built three times (see CMakeLists.txt), each time over a device default
// that says the opposite:
//   STRUCT_ENV_ON    CORVHOST_VK_STRUCTURE=1 (and static stacks on), default off
//   STRUCT_ENV_OFF   CORVHOST_VK_STRUCTURE=0, default on
//   STRUCT_ENV_NOBRX CORVHOST_VK_STRUCTURE_BRX=0 with structuring on: a BRX
//                    has no table record, so its program keeps the state
//                    machine while one without a BRX is structured
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "maxwell_asm.h"
#include "nvn/shader/maxwell_emit.h"
#include "nvn/shader/maxwell_flow.h"
#include "support/shader_gate.h"

namespace {

using namespace mxa;

// The words and constant data of a program, translated with the device
// default given; true when the text has no pc switch.
bool structured(mx_program &p, const std::vector<uint32_t> &consts, int device_default) {
  const std::vector<uint64_t> w = p.words();
  const uint32_t limit = std::max<uint32_t>(uint32_t(w.size() * 8), 0x100);
  std::vector<uint8_t> bytes(limit + consts.size() * 4, 0);
  memcpy(bytes.data(), w.data(), w.size() * 8);
  if (!consts.empty()) memcpy(bytes.data() + limit, consts.data(), consts.size() * 4);
  maxwell_glsl_structured = device_default;
  maxwell_const_data = bytes.data() + limit;
  maxwell_const_size = uint32_t(consts.size() * 4);
  maxwell_result *r = maxwell_translate(bytes.data(), limit, MAXWELL_STAGE_CS, nullptr);
  maxwell_glsl_structured = 0;
  maxwell_const_data = nullptr;
  maxwell_const_size = 0;
  EXPECT_NE(r->glsl, nullptr) << r->error;
  std::string error;
  EXPECT_TRUE(shader_gate(r, nullptr, error)) << error;
  const bool out = r->glsl && !strstr(r->glsl, "switch (pc)");
  maxwell_free(r);
  return out;
}

mx_program conditional() {
  mx_program p;
  p.add(bra("j"), 0).add(iadd32i(1, 1, 1)).label("j").add(exit_()).add(self_branch());
  return p;
}

#ifdef STRUCT_ENV_ON
TEST(StructSwitches, TheSwitchTurnsStructuringOnOverTheDeviceDefault) {
  mx_program p = conditional();
  EXPECT_TRUE(structured(p, {}, 0));
}
#endif

#ifdef STRUCT_ENV_OFF
TEST(StructSwitches, TheSwitchTurnsStructuringOffOverTheDeviceDefault) {
  mx_program p = conditional();
  EXPECT_FALSE(structured(p, {}, 1));
}
#endif

#ifdef STRUCT_ENV_NOBRX
TEST(StructSwitches, WithoutTableRecordsOnlyProgramsWithoutBrxAreStructured) {
  mx_program plain = conditional();
  EXPECT_TRUE(structured(plain, {}, 0));
  mx_program p;
  p.add(ldc(2, 1, 1, 0)).label("brx").add(brx(2)).label("a").add(iadd32i(3, 3, 1)).label("b");
  p.add(exit_()).add(self_branch());
  p.words();
  const std::vector<uint32_t> table = {p.at("a") - (p.at("brx") + 8), p.at("b") - (p.at("brx") + 8)};
  const maxwell_struct_stats before = maxwell_struct_counters();
  EXPECT_FALSE(structured(p, table, 0));
  // The stacks cannot be resolved without the record: never offered.
  const maxwell_struct_stats after = maxwell_struct_counters();
  EXPECT_EQ(after.structured + after.kept, before.structured + before.kept);
}
#endif

}  // namespace
