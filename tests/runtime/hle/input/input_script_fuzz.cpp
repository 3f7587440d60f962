// Any script text parses without a fault, and a game script's state keeps
// its axes within the stick's range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hle/input/input_script_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();
  const std::vector<std::string> names = script_anchor_names(s);
  const int pinned = names.empty() ? -1 : int(size % names.size());
  for (uint64_t frame : {uint64_t{0}, uint64_t{1}, uint64_t{100}, ~uint64_t{0}}) {
    const script_pad p = script_game_state(s, frame, names, pinned, int64_t(size));
    if (p.buttons >> 16) abort();
    for (int32_t a : {p.lx, p.ly, p.rx, p.ry})
      if (a < -32767 || a > 32767) abort();
  }
  script_host_tokens(s);
  script_bind_tokens(s);
  script_vpad_tokens(s);
  script_shot_name_ok(s);
  return 0;
}
