// Shared pieces of the build tests: a synthetic game folder, and the record
// that the test compiler and generator write (see cc_recorder.cpp and
// fake_corvgen.cpp).
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "setup_test_util.h"

namespace setup_test {

// The build ID of the release the runtime supports, and the game's ids.
inline constexpr const char *RELEASE_BUILD_ID = "3C51E0A9B7724D16F08E2A95C4D7310BE6A2F958";
inline constexpr uint64_t BASE_PROGRAM_ID = 0x0100A7710B3E2000ull;
inline constexpr uint64_t UPDATE_PROGRAM_ID = 0x0100A7710B3E2800ull;

// An extracted game folder: exefs with the three modules and main.npdm, and
// a game RomFS folder (msg, gfx) of two files.
inline void make_game(const std::string &folder, const std::string &build_id = RELEASE_BUILD_ID,
                      uint64_t program_id = BASE_PROGRAM_ID) {
  put(folder + "/exefs/main", loadable_module(build_id));
  put(folder + "/exefs/sdk", loadable_module("00112233445566778899AABBCCDDEEFF00112233"));
  put(folder + "/exefs/subsdk0", loadable_module(""));
  put(folder + "/exefs/main.npdm", npdm(program_id));
  put(folder + "/romfs/gfx/pic.bin", bytes(5000, 3));
  put(folder + "/romfs/msg/hello.txt", "hello");
}

struct event {
  std::string kind;  // cc-start, cc-end, gen-start, gen-end, ...
  std::string name;
  int status = 0;                 // cc-end
  std::vector<std::string> args;  // cc-start
};

inline std::vector<event> parse_record(const std::string &text) {
  std::vector<event> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    if (fields.empty()) continue;
    event e;
    std::istringstream head(fields[0]);
    head >> e.kind >> e.name;
    if (e.kind == "cc-end") head >> e.status;
    e.args.assign(fields.begin() + 1, fields.end());
    out.push_back(e);
  }
  return out;
}

// Compile units started (not the link), in record order.
inline std::vector<std::string> compiles(const std::vector<event> &record) {
  std::vector<std::string> out;
  for (const event &e : record)
    if (e.kind == "cc-start" && e.name != "link") out.push_back(e.name);
  return out;
}

// The most compiles that ran at once.
inline int most_at_once(const std::vector<event> &record) {
  int now = 0, most = 0;
  for (const event &e : record) {
    if (e.name == "link") continue;
    if (e.kind == "cc-start") most = std::max(most, ++now);
    if (e.kind == "cc-end") now--;
  }
  return most;
}

inline int count_kind(const std::vector<event> &record, const std::string &kind) {
  int n = 0;
  for (const event &e : record) n += e.kind == kind;
  return n;
}

}  // namespace setup_test
