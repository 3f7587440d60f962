// Text the launcher reads from the runtime as arbitrary bytes: every line of
// the setup protocol parses to a kind, and only a progress line names a
// stage of the setup and carries a detail; the same bytes as game.log (the
// game writes it) read back as a tail of valid UTF-8 no longer than 64 KiB
// with every byte replaced, and the crash verdict over that tail is a
// non-empty text of valid UTF-8 or none.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "gate_crash.h"
#include "gate_lines.h"
#include "gate_text.h"
#include "support/test_tmp.h"

static test_tmp_dir g_tmp("vell-gate-lines-fuzz-");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty()) abort();
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    const ParsedLine p = parse_setup_line(text.substr(at, nl - at));
    const bool stage = p.phase == Phase::files || p.phase == Phase::translate || p.phase == Phase::compile;
    if ((p.kind == ParsedLine::Progress) != stage) abort();
    if (p.kind != ParsedLine::Progress && p.detail) abort();
    if (p.kind == ParsedLine::Failed && verdict_message(p.word).empty()) abort();
    at = nl + 1;
  }
  const std::string log = g_tmp.path + "/game.log";
  FILE *f = fopen(log.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  const std::string tail = read_log_tail(log);
  if (tail.size() > 4 * size_t(CRASH_TAIL_BYTES) || !utf8_valid(tail)) abort();
  const ExitStatus how[] = {{false, 0}, {false, 3}, {true, 11}};
  for (const ExitStatus &s : how)
    for (uint64_t secs : {uint64_t{0}, uint64_t{2}, uint64_t{600}}) {
      const std::optional<std::string> why = crash_reason(tail, s, secs);
      if (why && (why->empty() || !utf8_valid(*why))) abort();
    }
  return 0;
}
