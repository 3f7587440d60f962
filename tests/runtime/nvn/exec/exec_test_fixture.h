// The executor tests' game: command lists recorded through the real
// command-buffer entry points (reached by name, called from the game
// library's code), texture records and game objects that point at them, and
// the calls the executor made to the parts that are not built yet.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/api/nvn_texture.h"
#include "nvn/exec/exec_list.h"
#include "support/exec_call_log.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "runtime/nvn/api/nvn_cmd_fixture.h"

namespace ext {

// The calls noted by the stand-ins, in order, without the ones every walk
// makes incidentally.
inline std::vector<exec_ph_call> calls() {
  std::vector<exec_ph_call> v(EXEC_PH_LOG);
  v.resize(size_t(exec_ph_calls(v.data(), EXEC_PH_LOG, nullptr)));
  std::vector<exec_ph_call> out;
  for (const exec_ph_call &c : v)
    if (strcmp(c.what, "interp_list_submitted") != 0) out.push_back(c);
  return out;
}

inline std::string names(const std::vector<exec_ph_call> &v) {
  std::string s;
  for (const exec_ph_call &c : v) s += std::string(s.empty() ? "" : " ") + c.what;
  return s;
}

// A game with one command buffer and 1 MiB of command memory.
class lists {
 public:
  nct::game g;
  nct::guarded_block memory{1 << 20, 0xAB};

  lists() {
    g.new_cmdbuf();
    g.add(memory.addr(), memory.size());
  }
  // The command buffer's host record and chunks go with it.
  ~lists() { g.cb("Finalize"); }
  lists(const lists &) = delete;
  lists &operator=(const lists &) = delete;
  void begin() { g.cb("BeginRecording"); }
  uint64_t end() { return g.cb("EndRecording"); }
  uint64_t cb(const char *name, std::initializer_list<uint64_t> x = {}, std::initializer_list<float> v = {}) {
    return g.cb(name, x, v);
  }
  // A game object whose first word is a host record.
  uint64_t object(const void *record) { return g.mem.put<uint64_t>({reinterpret_cast<uint64_t>(record)}); }
  template <class T>
  uint64_t data(std::initializer_list<T> v) {
    return g.mem.put(v);
  }
  uint64_t bytes(const void *p, size_t n) { return g.mem.put(p, n); }
};

inline texture_host texture(uint32_t format, uint32_t width, uint32_t height, uint32_t samples = 1) {
  texture_host t{};
  t.format = format;
  t.width = width;
  t.height = height;
  t.depth = 1;
  t.levels = 1;
  t.samples = samples;
  return t;
}

// A texture view object (40 bytes) as the game lays it out.
struct view_obj {
  uint32_t mask;
  uint16_t base_level, levels, first_layer, layers;
  int32_t format, target, ds_mode;
  uint8_t swizzle[4];
  uint8_t rest[12];
};
static_assert(sizeof(view_obj) == 40, "texture view object");

// Resets everything the executor keeps between tests.
inline void fresh_state() {
  st_defaults();
  memset(&st_frame_begin, 0, sizeof st_frame_begin);
  memset(op_counts, 0, sizeof op_counts);
  exec_ph_clear();
}

}  // namespace ext
