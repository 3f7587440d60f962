// Reading the runtime's answers: one line of its setup protocol turned into
// a ParsedLine, and its verdict words turned into the player's texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gate_app.h"

struct ParsedLine {
  enum Kind { Done, Failed, Progress, Ignored } kind = Ignored;
  std::string word;  // Failed: the kind word ("" when the line has none)
  Phase phase = Phase::idle;
  float fraction = 0;
  std::optional<std::string> detail;
};

ParsedLine parse_setup_line(std::string_view line);

std::string verdict_message(std::string_view word);
