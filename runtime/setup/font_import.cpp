/*
 * Copies chosen font files into "fonts" below the working folder, and reports or deletes what is
 * there. FONT_ROWS drives all of it: font_import matches names against it, the status queries look
 * for its names on disk, and font_remove_all deletes them. Nothing is remembered between calls, so
 * each query reflects the folder as it is at that moment.
 */
#include "setup/font_import.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

const char *const FONT_STD[4] = {"nintendo_udsg-r_std_003.bfttf", "nintendo_udsg-r_std_003.ttf",
                                 "nintendo_udsgr_std_003.ttf", "nintendo_udsgr_std_003.bfttf"};
const char *const FONT_LANG[8] = {"nintendo_udsg-r_org_zh-cn_003.bfttf", "nintendo_udsg-r_org_zh-cn_003.ttf",
                                  "nintendo_udsg-r_ext_zh-cn_003.bfttf", "nintendo_udsg-r_ext_zh-cn_003.ttf",
                                  "nintendo_udjxh-db_zh-tw_003.bfttf",   "nintendo_udjxh-db_zh-tw_003.ttf",
                                  "nintendo_udsg-r_ko_003.bfttf",        "nintendo_udsg-r_ko_003.ttf"};
const char *const FONT_EXT[2] = {"nintendo_ext_003.bfttf", "nintendo_ext_003.ttf"};

// Each count is the loop bound for its array and must equal the array's size; a larger one would
// read past the end.
const font_row FONT_ROWS[3] = {
    {"Text font", FONT_STD, 4},
    {"Chinese and Korean font", FONT_LANG, 8},
    {"Button icons", FONT_EXT, 2},
};

namespace {

bool recognized(const std::string &name) {
  for (const font_row &row : FONT_ROWS)
    for (int i = 0; i < row.count; i++)
      if (name == row.names[i]) return true;
  return false;
}

// The whole file, read in 64 KiB blocks; false when it can't be opened or a
// read fails (a folder opens but can't be read).
bool read_all(const std::string &path, std::string *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char block[65536];
  size_t got;
  while ((got = fread(block, 1, sizeof block, f)) > 0) out->append(block, got);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool write_all(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // Buffered data may reach the disk only in fclose, so its result counts too. It comes first in
  // the condition so that the file is closed even after a short write.
  return fclose(f) == 0 && ok;
}

}  // namespace

bool have_font(const char *const *names, int count) {
  struct stat st;
  for (int i = 0; i < count; i++)
    if (stat((std::string("fonts/") + names[i]).c_str(), &st) == 0) return true;
  return false;
}

const char *font_row_value(const font_row &row) {
  return have_font(row.names, row.count) ? "Imported" : "Substitute";
}

bool font_any_imported() {
  for (const font_row &row : FONT_ROWS)
    if (have_font(row.names, row.count)) return true;
  return false;
}

font_import_result font_import(const std::vector<std::string> &paths) {
  font_import_result r;
  mkdir("fonts", 0777);  // an existing folder is fine; a failure shows as failed writes
  for (const std::string &path : paths) {
    // Both separators are accepted: "D:\dump\Nintendo_Ext_003.TTF" becomes "nintendo_ext_003.ttf".
    // A path ending in a separator gives an empty name, which isn't recognised.
    size_t cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    for (char &c : name) c = (char)tolower((unsigned char)c);
    if (!recognized(name)) {
      r.not_recognized++;
      continue;
    }
    // The source is read completely before write_all truncates the target, so picking a file that
    // already lies in "fonts" doesn't empty it.
    std::string data;
    if (read_all(path, &data) && write_all("fonts/" + name, data))
      r.imported++;
    else
      r.not_copied++;
  }
  return r;
}

// The translated text is itself the format string, so each translation must keep its single %d.
std::string font_import_message(const font_import_result &r, const char *(*tr)(const char *)) {
  char buf[160];
  snprintf(buf, sizeof buf, tr("Font files imported: %d."), r.imported);
  std::string msg = buf;
  if (r.not_copied) {
    snprintf(buf, sizeof buf, tr("Couldn't be copied: %d."), r.not_copied);
    msg += std::string(" ") + buf;
  }
  if (r.not_recognized) {
    snprintf(buf, sizeof buf, tr("Not recognized: %d."), r.not_recognized);
    msg += std::string(" ") + buf;
  }
  return msg + " " + tr("They load the next time you start the game.");
}

void font_remove_all() {
  for (const font_row &row : FONT_ROWS)
    for (int i = 0; i < row.count; i++) unlink((std::string("fonts/") + row.names[i]).c_str());
}
