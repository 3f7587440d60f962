// The game folder: which one is current, whether a chosen one is usable, and
// making a choice stick (game-folder.txt in the installed layout, the link
// <work>/extracted in a source checkout).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gate_app.h"

inline constexpr uint64_t GAME_PROGRAM_ID = 0x0100A7710B3E2000ull;
inline constexpr uint64_t GAME_UPDATE_PROGRAM_ID = 0x0100A7710B3E2800ull;

// The program id of a program description's bytes; none when the file is
// too short or a magic or an offset is wrong (never a read outside it).
std::optional<uint64_t> npdm_program_id(const std::string &bytes);

std::optional<std::string> resolve_game_dir(const App &app);
std::optional<std::string> check_game_dir(const std::string &folder);
std::optional<std::string> apply_game_dir(App &app, const std::string &path);
