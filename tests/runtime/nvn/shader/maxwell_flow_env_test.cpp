// The control-flow switches, each read once per process, so this program is
// built twice (see CMakeLists.txt): with CORVHOST_BRX_ALL_LABELS=1
// (FLOW_ENV_ALL_LABELS) and with CORVHOST_VK_STRUCTURE_BRX=0
// (FLOW_ENV_NO_RECORDS); both with CORVHOST_VK_STATIC_STACKS=1 over a device
// default that has the static-stack pass off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "maxwell_asm.h"
#include "nvn/shader/maxwell_emit.h"
#include "nvn/shader/maxwell_flow.h"
#include "support/shader_gate.h"

namespace {

using namespace mxa;

// A BRX whose load reads a two-entry table in the constant data.
struct table_program {
  mx_program p;
  std::vector<uint8_t> bytes;
  uint32_t limit = 0x100;
  table_program() {
    p.add(ldc(2, 1, 1, 0)).label("brx").add(brx(2)).label("a").add(iadd32i(3, 3, 1)).add(nop()).label("b");
    p.add(exit_()).add(self_branch());
    const std::vector<uint64_t> w = p.words();
    const uint32_t table[2] = {p.at("a") - (p.at("brx") + 8), p.at("b") - (p.at("brx") + 8)};
    bytes.assign(limit + sizeof table, 0);
    memcpy(bytes.data(), w.data(), w.size() * 8);
    memcpy(bytes.data() + limit, table, sizeof table);
  }
};

struct result {
  std::string glsl;
  maxwell_stack_stats before, after;
};

result translate(const table_program &t) {
  maxwell_glsl_structured = 0;  // the switch, not this default, turns the pass on
  maxwell_const_data = t.bytes.data() + t.limit;
  maxwell_const_size = uint32_t(t.bytes.size() - t.limit);
  result out;
  out.before = maxwell_stack_counters();
  maxwell_result *r = maxwell_translate(t.bytes.data(), t.limit, MAXWELL_STAGE_CS, nullptr);
  out.after = maxwell_stack_counters();
  EXPECT_NE(r->glsl, nullptr) << r->error;
  std::string error;
  EXPECT_TRUE(shader_gate(r, nullptr, error)) << error;
  out.glsl = r->glsl ? r->glsl : "";
  maxwell_free(r);
  maxwell_const_data = nullptr;
  maxwell_const_size = 0;
  return out;
}

std::set<uint32_t> cases(const std::string &glsl) {
  std::set<uint32_t> out;
  for (size_t at = glsl.find("  case "); at != std::string::npos; at = glsl.find("  case ", at + 1))
    out.insert(uint32_t(strtoul(glsl.c_str() + at + 7, nullptr, 10)));
  return out;
}

#ifdef FLOW_ENV_ALL_LABELS
TEST(FlowSwitches, AllLabelsSkipsTheTableAndMakesEveryInstructionACase) {
  table_program t;
  const result r = translate(t);
  EXPECT_EQ(cases(r.glsl), (std::set<uint32_t>{0x08, 0x10, 0x18, 0x28, 0x30}));
  // Without a table the BRX is an indirect branch of unknown targets.
  EXPECT_EQ(r.after.reason[MAXWELL_STACK_INDIRECT], r.before.reason[MAXWELL_STACK_INDIRECT] + 1);
}

#endif

#ifdef FLOW_ENV_NO_RECORDS
TEST(FlowSwitches, WithoutTableRecordsTheTargetsAreStillTheOnlyCases) {
  table_program t;
  const result r = translate(t);
  EXPECT_EQ(cases(r.glsl), (std::set<uint32_t>{0x08, t.p.at("a"), t.p.at("b")}));
  // The pass needs the record to follow the BRX.
  EXPECT_EQ(r.after.reason[MAXWELL_STACK_INDIRECT], r.before.reason[MAXWELL_STACK_INDIRECT] + 1);
}
#endif

}  // namespace
