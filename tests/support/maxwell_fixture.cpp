// Maxwell fixture files (see maxwell_fixture.h).
#include "support/maxwell_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Turns fixture text into a byte image and hands it to the translator. Loading reads line by line,
// splits off the // comment, lets the first word choose how the rest is read, and stops at the
// first bad line with path and line number in the error. The image is laid out after the last
// line, since its offsets depend on the stage, the word count and the limit. Translation points
// into that image, so a fixture has to be loaded first.
std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

bool parse_number(const std::string &s, uint64_t &v) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  // Base 0 takes the radix from the prefix: 0x10 is 16, 10 is ten and 010 is 8.
  v = strtoull(s.c_str(), &end, 0);
  // errno catches a value beyond 64 bits, which strtoull would otherwise return as the maximum;
  // the check on end refuses trailing characters such as 12z.
  return errno == 0 && end && *end == 0;
}

}  // namespace

bool maxwell_fixture_load(const std::string &path, maxwell_fixture &out, std::string &error) {
  out = maxwell_fixture{};
  out.path = path;
  out.key.glsl = 1;
  std::ifstream f(path);
  if (!f) {
    error = path + ": cannot be opened";
    return false;
  }
  uint8_t header[128] = {};
  bool limit_set = false;
  std::string line;
  int number = 0;
  // Returns false so that a caller can record the message and leave in one statement; number is
  // captured by reference and so names the line being read.
  auto bad = [&](const std::string &why) {
    error = path + ":" + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(f, line)) {
    number++;
    std::string code = line, comment;
    size_t slashes = line.find("//");
    if (slashes != std::string::npos) {
      code = line.substr(0, slashes);
      comment = trim(line.substr(slashes + 2));
    }
    code = trim(code);
    if (code.empty() || code[0] == '#') continue;
    std::istringstream in(code);
    std::string head;
    in >> head;
    if (head == "stage") {
      std::string s;
      in >> s;
      out.stage = s == "vs" ? 0 : s == "fs" ? 1 : s == "gs" ? 2 : s == "cs" ? 5 : -1;
      if (out.stage < 0) return bad("unknown stage " + s);
    } else if (head == "header") {
      std::string a, b;
      in >> a >> b;
      uint64_t off, v;
      if (!parse_number(a, off) || !parse_number(b, v) || off > 124 || off % 4 || v > 0xFFFFFFFFull)
        return bad("header wants a byte offset (multiple of 4, below 128) and a 32-bit value");
      uint32_t w = uint32_t(v);
      memcpy(header + off, &w, 4);
    } else if (head == "key") {
      std::string a, b;
      in >> a >> b;
      uint64_t at, v;
      if (!parse_number(a, at) || !parse_number(b, v) || at >= sizeof(shader_key) || v > 255)
        return bad("key wants a byte index below 72 and a byte value");
      // Key lines apply in file order over the defaults set above, so a later line for the same
      // byte wins.
      reinterpret_cast<uint8_t *>(&out.key)[at] = uint8_t(v);
    } else if (head == "nokey") {
      out.has_key = false;
    } else if (head == "const") {
      std::string a;
      in >> a;
      uint64_t v;
      if (!parse_number(a, v) || v > 0xFFFFFFFFull) return bad("const wants a 32-bit value");
      out.consts.push_back(uint32_t(v));
    } else if (head == "limit") {
      std::string a;
      in >> a;
      uint64_t v;
      if (!parse_number(a, v) || v > 0xFFFFFFFFull) return bad("limit wants a 32-bit value");
      out.limit = uint32_t(v);
      limit_set = true;
    } else if (head == "expect") {
      std::string what;
      in >> what;
      if (what == "glsl") {
        out.expect_glsl = true;
      } else if (what == "error") {
        std::string rest;
        std::getline(in, rest);
        out.expect_error = trim(rest);
        if (out.expect_error.empty()) return bad("expect error wants the failure text");
      } else {
        return bad("expect glsl or expect error TEXT");
      }
    } else if (head == "result") {
      std::string a, b;
      in >> a >> b;
      uint64_t reg, v;
      if (a.size() < 2 || a[0] != 'r' || !parse_number(a.substr(1), reg) || reg > 254 || !parse_number(b, v) ||
          v > 0xFFFFFFFFull)
        return bad("result wants a register r0..r254 and a 32-bit value");
      out.results.push_back({int(reg), uint32_t(v)});
    } else if (head.size() == 18 && head.compare(0, 2, "0x") == 0) {
      uint64_t v;
      if (!parse_number(head, v)) return bad("a word is 0x and 16 hexadecimal digits");
      if (comment.empty()) return bad("every word needs a comment saying what it is");
      out.words.push_back(v);
    } else {
      return bad("cannot read '" + code + "'");
    }
  }
  if (out.stage < 0) return bad("no stage line");
  // The two sides are equal when both kinds of expectation were given or neither was, so this
  // refuses both cases.
  if (out.expect_glsl == !out.expect_error.empty()) return bad("one expect line: glsl or error");
  const bool graphics = out.stage != 5;
  // Graphics images begin with the 128-byte header and compute images with the first word, so
  // header lines have no effect on a compute fixture.
  const size_t start = graphics ? 128 : 0;
  const size_t words_end = start + out.words.size() * 8;
  if (!limit_set) out.limit = uint32_t(words_end);
  size_t size = words_end;
  // The constants start at the limit, so a limit beyond the words leaves a zero-filled gap. A
  // graphics fixture with two words ends at 128 + 16 = 144; with limit 0x200 and one constant, the
  // image is 512 + 4 = 516 bytes.
  if (out.limit > size) size = out.limit;
  size += out.consts.size() * 4;
  out.code.assign(size, 0);
  if (graphics) memcpy(out.code.data(), header, 128);
  if (!out.words.empty()) memcpy(out.code.data() + start, out.words.data(), out.words.size() * 8);
  if (!out.consts.empty()) memcpy(out.code.data() + out.limit, out.consts.data(), out.consts.size() * 4);
  return true;
}

maxwell_result *maxwell_fixture_translate(const maxwell_fixture &f) {
  // The constants reach the translator through these globals, not as arguments. They are set just
  // before the call and reset after it, so that a later translation does not pick up a pointer
  // into this fixture's image.
  maxwell_const_data = f.consts.empty() ? nullptr : f.code.data() + f.limit;
  maxwell_const_size = uint32_t(f.consts.size() * 4);
  maxwell_result *r = maxwell_translate(f.code.data(), f.limit, f.stage, f.has_key ? &f.key : nullptr);
  maxwell_const_data = nullptr;
  maxwell_const_size = 0;
  return r;
}
