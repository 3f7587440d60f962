// The three runtime settings that the launcher shows and edits in the
// runtime's own corvhost.ini: read as text for the status record, and one
// key's lines replaced by a single new last line, every other line kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gate_app.h"

extern const char *const LAUNCHER_SETTING_KEYS[3];  // fullscreen, resolution, volume

// One (key, value) pair per key, in the order of the keys. A key that
// occurs on several lines takes its last line, as the runtime does.
std::vector<std::pair<std::string, std::string>> read_settings(std::string_view text,
                                                               const std::vector<std::string> &keys);

// Every line of the text except those whose key part equals the key.
std::vector<std::string_view> other_setting_lines(std::string_view text, std::string_view key);

// The page command set_setting: an error text, or none on success.
std::optional<std::string> set_setting(App &app, const std::string &key, const std::string &value);

// The settings file's text for the status record: "" when it is missing,
// unreadable or not UTF-8.
std::string settings_text(const App &app);
