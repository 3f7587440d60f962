// What a vellrun run's log says of the render passes the game's frames were
// drawn in, for the process tests that run at a render scale: with
// CORVHOST_VK_LOG_PASSES=1 the runtime logs its first 300 passes as
// "[vk] pass WxH: ...". The render scale is set at each present, so a run's
// first frame is drawn before the first one is known; the passes after it
// are drawn at it.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace testsupport {

struct pass_size {
  unsigned w = 0, h = 0;
  bool operator==(const pass_size &o) const { return w == o.w && h == o.h; }
};

inline std::string describe(const pass_size &p) { return std::to_string(p.w) + "x" + std::to_string(p.h); }

// The size of the last pass the log lists; 0 x 0 without one.
inline pass_size last_pass(const std::string &log) {
  pass_size p;
  const std::string key = "[vk] pass ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    unsigned w = 0, h = 0;
    char colon = 0;
    if (sscanf(log.c_str() + at + key.size(), "%ux%u%c", &w, &h, &colon) == 3 && colon == ':') p = {w, h};
  }
  return p;
}

// The size a target of w x h is drawn at the render scale s.
inline pass_size scaled(unsigned w, unsigned h, double s) {
  return {unsigned(std::lround(w * s)), unsigned(std::lround(h * s))};
}

}  // namespace testsupport
