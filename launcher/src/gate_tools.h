// The tools a build needs, checked before a setup and on every status poll,
// and the free space of the work folder's volume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gate_app.h"

inline constexpr uint64_t SPACE_FULL_SETUP = 6500000000ull;
inline constexpr uint64_t SPACE_CODE_ONLY = 1000000000ull;
inline constexpr uint64_t SPACE_DISK_FULL = 200000000ull;

// The labels of the layout's tools whose file is missing, in table order.
std::vector<std::string> missing_tools(const App &app);

// A program of that name on PATH (an executable regular file); "" if none.
std::string find_on_path(const std::string &name);

// Bytes free on the path's volume for this user; false when the question fails.
bool free_space(const std::string &path, uint64_t &bytes);

// The mount point of the volume that holds the path (links resolved); the
// path itself when it cannot be found.
std::string mount_point_of(const std::string &path);

// free_space through the App's space_query when it has one.
bool app_free_space(const App &app, const std::string &path, uint64_t &bytes);

std::optional<std::string> disk_full_text(const App &app);
