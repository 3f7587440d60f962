// A draw's push-constant words against a hand-made uniform table: which
// buffer numbers name a slot, which offsets lie inside it, and that a word
// the table cannot serve reads nothing and leaves its destination alone.
#include <gtest/gtest.h>

#include <vector>

#include "nvn/exec/exec_push.h"

namespace {

constexpr uint32_t kUntouched = 0xDEADBEEF;
constexpr uint32_t kPast = 0x0BADF00D;  // what a read one past the table would find

uint32_t value_of(uint32_t slot, uint32_t word) { return 0x51000000u | slot << 16 | word; }

// The slots of one stage, plus one entry right behind the table that is bound
// and readable, so an off-by-one bound would copy from it rather than crash.
struct table {
  std::vector<std::vector<uint32_t>> data;
  st_range slots[ST_UNIFORM_SLOTS + 1] = {};
  table() : data(ST_UNIFORM_SLOTS + 1) {
    for (uint32_t s = 0; s <= ST_UNIFORM_SLOTS; s++) {
      data[s].resize(s == 1 ? 65536 / 4 : 16);
      for (uint32_t w = 0; w < data[s].size(); w++) data[s][w] = s == ST_UNIFORM_SLOTS ? kPast : value_of(s, w);
      slots[s] = {reinterpret_cast<uint64_t>(data[s].data()), s == 1 ? 0u : 64u};
    }
    slots[2].address = 0;  // unbound
  }
};

int g_span_calls;
bool g_span_answer;
bool span_probe(uint64_t, uint64_t) {
  g_span_calls++;
  return g_span_answer;
}

struct push_row {
  const char *name;
  uint32_t buf, off;
  bool span_answer;
  bool copied;
  uint32_t want;  // the destination afterwards
};

TEST(PushWord, CopiesOnlyWordsTheUniformTableServes) {
  const uint32_t last = 3 + ST_UNIFORM_SLOTS - 1;
  const push_row rows[] = {
      {"first slot", 3, 8, true, true, value_of(0, 2)},
      {"last slot", last, 60, true, true, value_of(ST_UNIFORM_SLOTS - 1, 15)},
      {"one past the table", last + 1, 0, true, false, kUntouched},
      {"far past the table", 255, 0, true, false, kUntouched},
      {"below the uniform slots", 2, 0, true, false, kUntouched},
      {"buffer 0", 0, 0, true, false, kUntouched},
      {"unbound slot", 5, 0, true, false, kUntouched},
      {"last word of the slot", 6, 60, true, true, value_of(3, 15)},
      {"word straddling the slot end", 6, 62, true, false, kUntouched},
      {"word past the slot end", 6, 64, true, false, kUntouched},
      {"size 0 is 64 KiB", 4, 65532, true, true, value_of(1, 65532 / 4)},
      {"past 64 KiB", 4, 65534, true, false, kUntouched},
      {"outside guest memory", 3, 0, false, false, kUntouched},
  };
  table t;
  for (const push_row &r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t around[3] = {kUntouched, kUntouched, kUntouched};
    g_span_calls = 0;
    g_span_answer = r.span_answer;
    EXPECT_EQ(exec_push_word(&around[1], r.buf, r.off, t.slots, ST_UNIFORM_SLOTS, span_probe), r.copied);
    EXPECT_EQ(around[1], r.want);
    EXPECT_EQ(around[0], kUntouched);
    EXPECT_EQ(around[2], kUntouched);
    // A buffer number outside the table is refused before anything about
    // the slot is looked at.
    if (r.buf < 3 || r.buf >= 3 + ST_UNIFORM_SLOTS) {
      EXPECT_EQ(g_span_calls, 0);
    }
  }
}

}  // namespace
