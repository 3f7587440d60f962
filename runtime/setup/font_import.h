// Importing the console's own fonts from the player's console dump: a plain
// copy of recognised files into the data root's "fonts" folder (the working
// folder), where the game's font loader finds them at the next game start.
// Only the 14 names below are accepted; files are stored unchanged (a
// scrambled .bfttf stays scrambled, the loader unscrambles it).
#pragma once

#include <string>
#include <vector>

extern const char *const FONT_STD[4];   // the text font
extern const char *const FONT_LANG[8];  // the Chinese and Korean fonts
extern const char *const FONT_EXT[2];   // the button icons

// The start screen's three status rows: label and the group it reports.
struct font_row {
  const char *label;
  const char *const *names;
  int count;
};
extern const font_row FONT_ROWS[3];

// True when "fonts/" + any of the first `count` names exists.
bool have_font(const char *const *names, int count);
// A row's value: "Imported" when its group has a file, else "Substitute".
const char *font_row_value(const font_row &row);
// Whether any group has a file (the removal row is shown only then).
bool font_any_imported();

struct font_import_result {
  int imported = 0;
  int not_copied = 0;      // unreadable source or failed write
  int not_recognized = 0;  // not one of the 14 names
};

// Copies every recognised path into "fonts" under its lower-case name
// (replacing an older copy); a failure never stops the rest of the list.
font_import_result font_import(const std::vector<std::string> &paths);

// The outcome text shown under the section; `tr` translates each sentence
// (its number is formatted into the translated text).
std::string font_import_message(const font_import_result &r, const char *(*tr)(const char *));

// Deletes "fonts/" + each of the 14 names; names that are not there are fine.
// Other files in "fonts" stay.
void font_remove_all();
