// Whether the game can be played, must be built, or has no usable game
// files: the runtime's "--status" answer, asked again only when one of the
// five files and folders it depends on has changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gate_app.h"

BuildFingerprint build_fingerprint(const App &app);
std::optional<std::string> status_answer(std::string_view output);
// A "resumable" line beside the answer "build": the last build was stopped
// (a cancel) and the next one goes on from there, which is not the same as
// game code of another version.
bool status_resumable(std::string_view output);
BuildState build_state(App &app, bool *resumable = nullptr);
