/*
 * Turns setup protocol lines into ParsedLine values and failure words into sentences for the
 * player. parse_setup_line splits a line into words and lets the first one choose the kind; a line
 * that does not fit comes back as Ignored, not as an error. failure_message looks through the log
 * for a more exact reason and otherwise falls back on the fixed texts of verdict_message. The
 * calls share no state except one locale object, made on first use.
 */
#include "gate_lines.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "gate_text.h"

namespace {

// Compares with fixed characters, so unlike isspace the result does not change with the locale,
// and bytes above 0x7F give false.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Words at runs of white space (the protocol's lines are ASCII apart from
// the detail, which is only rejoined).
std::vector<std::string> words_of(std::string_view line) {
  std::string_view t = trim_unicode(line);
  // The words are copies, so the result does not depend on the life of line.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && ascii_space(t[i])) i++;
    size_t b = i;
    while (i < t.size() && !ascii_space(t[i])) i++;
    if (i > b) words.emplace_back(t.substr(b, i - b));
  }
  return words;
}

// A decimal number as a 32-bit float: optional sign, digits with an
// optional fraction and exponent, or inf / infinity / nan in any case.
// Hexadecimal forms, which strtof would also take, are refused.
bool read_fraction(const std::string &w, float &out) {
  if (w.empty()) return false;
  size_t i = w[0] == '+' || w[0] == '-' ? 1 : 0;
  std::string rest;
  // Setting bit 0x20 turns ASCII capitals into small letters. That spoils other characters, so
  // rest serves for the three comparisons below and w itself is what gets parsed.
  for (size_t k = i; k < w.size(); k++) rest += static_cast<char>(w[k] | 0x20);
  bool special = rest == "inf" || rest == "infinity" || rest == "nan";
  if (!special) {
    // digits counts both sides of the point: ".5" and "5." pass, "." does not. "1e" fails for want
    // of an exponent digit, and "0x10" stops at the x, short of the end.
    size_t k = i, digits = 0;
    while (k < w.size() && w[k] >= '0' && w[k] <= '9') k++, digits++;
    if (k < w.size() && w[k] == '.') {
      k++;
      while (k < w.size() && w[k] >= '0' && w[k] <= '9') k++, digits++;
    }
    if (digits == 0) return false;
    if (k < w.size() && (w[k] == 'e' || w[k] == 'E')) {
      k++;
      if (k < w.size() && (w[k] == '+' || w[k] == '-')) k++;
      size_t ed = 0;
      while (k < w.size() && w[k] >= '0' && w[k] <= '9') k++, ed++;
      if (ed == 0) return false;
    }
    if (k != w.size()) return false;
  }
  // The runtime writes its numbers with a point whatever the player's
  // locale, and GTK's start-up takes the locale from the environment: read
  // them in the C locale, or "0.250" would stop at the point in a locale
  // that writes a comma.
  static const locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  // The static keeps a failed newlocale too; every later number is then refused instead of being
  // read in the wrong locale.
  if (!c_numbers) return false;
  char *end = nullptr;
  errno = 0;
  out = strtof_l(w.c_str(), &end, c_numbers);  // out of range gives inf or 0, as a float parse does
  // errno is not consulted, so "1e99" is accepted as inf; what counts is that the whole word was
  // used.
  return end && *end == 0;
}

}  // namespace

ParsedLine parse_setup_line(std::string_view line) {
  ParsedLine p;
  std::vector<std::string> w = words_of(line);
  // p starts as Ignored, and each early return that sets no kind hands back exactly that.
  if (w.empty()) return p;
  if (w[0] == "ok" || w[0] == "done") {
    p.kind = ParsedLine::Done;
    return p;
  }
  if (w[0] == "failed") {
    p.kind = ParsedLine::Failed;
    p.word = w.size() > 1 ? w[1] : "";
    return p;
  }
  // A progress line needs at least three words: "phase", a step name and a number. The detail
  // after them is optional.
  if (w[0] != "phase" || w.size() < 3) return p;
  // Five step names fold into three phases, so a new step name has to be added here or its lines
  // are ignored.
  Phase phase;
  if (w[1] == "looking" || w[1] == "copying")
    phase = Phase::files;
  else if (w[1] == "reading")
    phase = Phase::translate;
  else if (w[1] == "compiling" || w[1] == "finishing")
    phase = Phase::compile;
  else
    return p;
  float f;
  // The number is passed on as read: inf, nan, negative values and values above 1 can all reach
  // the caller.
  if (!read_fraction(w[2], f)) return p;
  p.kind = ParsedLine::Progress;
  p.phase = phase;
  p.fraction = f;
  // "phase copying 0.5 a   b" gives the detail "a b", since runs of blanks shrink to one. With
  // just three words detail stays unset, which differs from an empty text.
  if (w.size() > 3) {
    std::string d = w[3];
    for (size_t i = 4; i < w.size(); i++) d += " " + w[i];
    p.detail = d;
  }
  return p;
}

// A word without a line of its own, the empty one included, gets the last text, about a failed
// build.
std::string verdict_message(std::string_view word) {
  if (word == "copy") return "The game files could not be copied. Check the free disk space and try again.";
  if (word == "tools")
    return "The build tools are missing. The game code is built with the system's compiler: install it from "
           "your system's packages (on Debian or Ubuntu: sudo apt install clang lld). If files of this folder are "
           "missing, unzip the release again.";
  if (word == "update")
    return "That is the game's update, not the base game. Extract the base game, version 1.0.0, without the "
           "update.";
  if (word == "package") return "Those are packed game files (.xci, .nsp). Extract them first (exefs and romfs).";
  if (word == "version")
    return "Those are not the files of Pompom and the Vellmark 1.0.0. They are from another game, or from a "
           "version of Pompom this release does not support. Extract version 1.0.0 of the base game.";
  if (word == "not_found")
    return "No game files were found in that folder. It needs your extracted exefs (it holds main and "
           "main.npdm) and romfs (it holds the folders msg and gfx), in it or in folders inside it.";
  if (word == "busy")
    return "Another setup is already running on this game's data folder. Wait for it to finish, then try "
           "again.";
  if (word == "bad_image")
    return "The game's romfs could not be read. If you picked a romfs.bin, it is cut short or is not a plain "
           "RomFS image. Extract the romfs folder again and pick the folder that holds it.";
  return "The game code did not build. Open the setup log for the details. If an antivirus is running, it may "
         "have blocked the compiler: allow this folder in it and build again.";
}

namespace {

// "not_found" with the runtime's reason: the file or folder its search
// stopped at ("[setup] no game files found: <why>").
std::string not_found_message(const std::string &log) {
  constexpr std::string_view tag = "[setup] no game files found: ";
  for (auto raw : text_lines(log)) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that holds the tag and nothing after it gives no reason and is passed over; the first
    // line with a reason is used.
    if (line.size() <= tag.size() || line.substr(0, tag.size()) != tag) continue;
    return "No game files were found in that folder: " + std::string(line.substr(tag.size())) +
           ". It needs your extracted exefs (it holds main and main.npdm) and romfs (it holds the folders msg and "
           "gfx), in it or in folders inside it.";
  }
  return verdict_message("not_found");
}

}  // namespace

std::string failure_message(std::string_view word, std::string_view runtime_log) {
  if (word == "not_found") return not_found_message(utf8_clean(runtime_log));
  if (word != "version") return verdict_message(word);
  constexpr std::string_view tag = "[setup] ", tail = "; extract the game files again";
  const std::string log = utf8_clean(runtime_log);
  for (auto raw : text_lines(log)) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The length test comes before the tail is cut out, because the subtraction would wrap around
    // on a shorter line. It also keeps tag and tail from sharing characters.
    if (line.substr(0, tag.size()) != tag || line.size() < tag.size() + tail.size() ||
        line.substr(line.size() - tail.size()) != tail)
      continue;
    // Worked through: "[setup] main is damaged (bad size); extract the game files again" leaves
    // "main is damaged (bad size)". Then at is 4, why becomes "bad size", and the player reads
    // "main cannot be used (bad size)".
    const std::string_view what = line.substr(tag.size(), line.size() - tag.size() - tail.size());
    constexpr std::string_view missing = " is missing", damaged = " is damaged";
    // "Longer than" rather than "at least as long" makes sure a file name stands before the words.
    if (what.size() > missing.size() && what.substr(what.size() - missing.size()) == missing)
      return "The game files are damaged: " + std::string(what.substr(0, what.size() - missing.size())) +
             " is missing. Extract the game files again.";
    const size_t at = what.find(damaged);
    // A line that names no file does not end the search, as a later one may still fit.
    if (at == std::string_view::npos || at == 0) continue;
    // The reason follows as ": why" or "(why)".
    std::string_view why = what.substr(at + damaged.size());
    while (!why.empty() && (why.front() == ':' || why.front() == ' ' || why.front() == '(')) why.remove_prefix(1);
    if (!why.empty() && why.back() == ')') why.remove_suffix(1);
    std::string text = "The game files are damaged: " + std::string(what.substr(0, at)) + " cannot be used";
    if (!why.empty()) text += " (" + std::string(why) + ")";
    return text + ". Extract the game files again.";
  }
  return verdict_message(word);
}
