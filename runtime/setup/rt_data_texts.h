// The texts the data-folder code gives the player: the error texts of
// rt_data_target, rt_data_use and rt_data_move, in English as the start
// screen looks them up when it translates them where it draws them. "%s"
// stands for a path, or for a path and the reason in brackets: the system's
// error text, kept as it is, or "differs". The UI's translation tables have
// a row for each of them; their check reads this list, and checks it against
// the texts in the data-folder sources.
#pragma once

#include <cstddef>

inline constexpr const char *rt_data_texts[] = {
    // rt_data_target
    "That folder can't be opened.",
    "That's the data folder already.",
    "That folder is inside the data folder.",
    "That folder holds the data folder.",
    "CORV Zazere can't write to that folder.",
    "Choose an empty folder.",
    // rt_data_use and rt_data_move
    "CORV Zazere can't write to %s.",
    "That folder already has CORV Zazere data.",
    "Couldn't save the data folder's location in %s.",
    "Move cancelled.",
    "Couldn't copy %s",
    "Couldn't read %s",
    "Couldn't create %s",
    "Couldn't write to %s",
    "Missing in the copy: %s",
    "Differs in the copy: %s",
    // the reason of a copy that differs without a system error
    "differs",
};

inline constexpr size_t rt_data_text_count = sizeof rt_data_texts / sizeof rt_data_texts[0];
