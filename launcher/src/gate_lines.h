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

// What the player reads for a failure `word`, given the runtime's log of the
// same run: the runtime answers "version" for game files with a code file
// missing or damaged too, and says which in its log ("[setup] <file> is
// missing; ..." or "[setup] <file> is damaged...; ..."); that file is named
// then. For "not_found" it names what its search stopped at ("[setup] no
// game files found: <why>"). Any other answer, or no such line, reads as
// verdict_message(word).
std::string failure_message(std::string_view word, std::string_view runtime_log);
