// Starting the game: the runtime on <work>/extracted with the built game
// library, everything it writes going to game.log, in a session of its own
// so that it outlives the launcher.
#pragma once

#include <optional>
#include <string>

#include "gate_app.h"

std::optional<std::string> play(App &app);
