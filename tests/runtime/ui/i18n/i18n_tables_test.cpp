// The shipped translation tables against the code: every English text the
// runtime hands to L or L_line, or to an option row, or marks with
// i18n_text, and every text the data-folder code gives the player (its list
// in setup/rt_data_texts.h, which is checked against those sources), has a
// row in every language's data file, the
// files agree on their rows, each translation keeps its format arguments, and
// the compiled tables are what the files say.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/data/settings.h"
#include "setup/rt_data_texts.h"
#include "ui/i18n/i18n.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One C string literal at `i` (which points at the opening quote); adjacent
// literals separated by blanks are joined, as the compiler does.
std::optional<std::string> literal(const std::string &s, size_t &i) {
  std::string out;
  bool any = false;
  for (;;) {
    size_t j = i;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    if (j >= s.size() || s[j] != '"') {
      if (!any) return std::nullopt;
      i = j;
      return out;
    }
    any = true;
    for (++j; j < s.size() && s[j] != '"'; ++j) {
      if (s[j] == '\n') return std::nullopt;
      if (s[j] != '\\') {
        out += s[j];
        continue;
      }
      if (++j >= s.size()) return std::nullopt;
      switch (s[j]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        default: return std::nullopt;  // the data files use no other escapes
      }
    }
    if (j >= s.size()) return std::nullopt;
    i = j + 1;
  }
}

struct Row {
  std::string en, text;
  int line;
};

// A data file: comment lines, blank lines and {"English", "translation"}, rows.
std::vector<Row> parse_table(const fs::path &p, std::vector<std::string> &errors) {
  std::vector<Row> rows;
  std::istringstream in(read_all(p));
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.compare(i, 2, "//") == 0) continue;
    auto bad = [&] { errors.push_back(p.filename().string() + ":" + std::to_string(n) + ": not a row: " + line); };
    if (line[i] != '{') {
      bad();
      continue;
    }
    ++i;
    auto en = literal(line, i);
    if (!en || i >= line.size() || line[i] != ',') {
      bad();
      continue;
    }
    ++i;
    auto text = literal(line, i);
    if (!text || line.compare(i, std::string::npos, "},") != 0) {
      bad();
      continue;
    }
    rows.push_back({*en, *text, n});
  }
  return rows;
}

// A text a player reads: it has a letter outside its printf conversions
// ("%g%%" is a number's format) and is no ImGui id ("##...").
bool readable(const std::string &t) {
  if (t.rfind("##", 0) == 0) return false;
  static const std::regex conversion(R"(%[-+ #0-9.]*[a-zA-Z%])");
  for (char c : std::regex_replace(t, conversion, ""))
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return false;
}

// The texts the runtime's sources hand to L and L_line as literals, and every
// literal argument of an option-row call (opt_...), whose labels, values and
// descriptions the rows translate themselves.
std::map<std::string, std::string> code_texts(void) {
  std::map<std::string, std::string> found;  // text -> where
  const std::regex call(R"((^|[^A-Za-z0-9_])(L|L_line|i18n_text)\(\s*")");
  const std::regex row_call(R"((^|[^A-Za-z0-9_])opt_[a-z_]+\()");
  for (const auto &e : fs::recursive_directory_iterator(fs::path(VELL_SOURCE_DIR) / "runtime")) {
    if (!e.is_regular_file()) continue;
    const fs::path &p = e.path();
    const std::string ext = p.extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".inc") continue;
    if (p.parent_path().filename() == "i18n") continue;  // the tables themselves
    const std::string src = read_all(p);
    const std::string where = fs::relative(p, VELL_SOURCE_DIR).string();
    for (auto it = std::sregex_iterator(src.begin(), src.end(), call); it != std::sregex_iterator(); ++it) {
      size_t i = size_t(it->position(0) + it->length(0) - 1);
      if (auto text = literal(src, i)) found.emplace(*text, where);
    }
    if (p.extension() != ".cpp") continue;  // declarations name no texts
    for (auto it = std::sregex_iterator(src.begin(), src.end(), row_call); it != std::sregex_iterator(); ++it) {
      // A confirmation's begin takes its log tag, no text a player reads.
      if (it->str(0).find("opt_confirm_begin(") != std::string::npos) continue;
      // Every literal up to the call's closing parenthesis.
      size_t i = size_t(it->position(0) + it->length(0));
      for (int depth = 1; i < src.size() && depth > 0;) {
        const char c = src[i];
        if (c == '"') {
          auto text = literal(src, i);
          if (!text) break;
          if (readable(*text)) found.emplace(*text, where);
          continue;
        }
        if (c == '\'' && i + 2 < src.size()) {  // a character literal such as '('
          i += src[i + 1] == '\\' ? 4 : 3;
          continue;
        }
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        i++;
      }
    }
  }
  // The data-folder code's texts, which the start screen translates where
  // it draws them (the setup layer does not call up into the UI).
  for (const char *t : rt_data_texts) found.emplace(t, "runtime/setup/rt_data_texts.h");
  return found;
}

// Every literal inside the parentheses of each call that `call` finds in
// `src` (its match ends at the opening parenthesis).
std::vector<std::string> call_literals(const std::string &src, const std::regex &call) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(src.begin(), src.end(), call); it != std::sregex_iterator(); ++it) {
    size_t i = size_t(it->position(0) + it->length(0));
    for (int depth = 1; i < src.size() && depth > 0;) {
      if (src[i] == '"') {
        auto text = literal(src, i);
        if (!text) break;
        out.push_back(*text);
        continue;
      }
      depth += src[i] == '(' ? 1 : src[i] == ')' ? -1 : 0;
      i++;
    }
  }
  return out;
}

// The printf conversions of a text, in order ("%%" counted apart). A "%" that
// starts no conversion (as in "100% is normal") is plain text.
struct Conversions {
  std::vector<std::string> plain;                  // "s", ".0f", "d"...
  std::vector<std::pair<int, std::string>> numbered;  // %2$s -> {2, "s"}
  int percent = 0;
};
Conversions conversions(const std::string &s) {
  static const std::regex conversion(R"(^%(?:([1-9])\$)?([-+#0]*[0-9]*(?:\.[0-9]+)?(?:hh|h|ll|l|z)?[sdiuxXfFeEgGcp]))");
  Conversions c;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 1 < s.size() && s[i + 1] == '%') {
      ++c.percent;
      ++i;
      continue;
    }
    std::smatch m;
    std::string rest = s.substr(i, 16);
    if (!std::regex_search(rest, m, conversion)) continue;
    if (m[1].matched)
      c.numbered.emplace_back(std::stoi(m[1].str()), m[2].str());
    else
      c.plain.push_back(m[2].str());
    i += size_t(m.length(0)) - 1;
  }
  return c;
}

// Empty when the translation takes the English text's arguments; otherwise
// what is wrong.
std::string arguments_differ(const std::string &en, const std::string &text) {
  const Conversions e = conversions(en), t = conversions(text);
  if (!e.numbered.empty()) return "the English text numbers its arguments";
  if (e.percent != t.percent) return "\"%%\" count differs";
  if (t.numbered.empty()) return e.plain == t.plain ? "" : "conversions differ";
  if (!t.plain.empty()) return "numbered and plain arguments mixed";
  std::multiset<int> used;
  for (const auto &[n, conv] : t.numbered) {
    if (n > int(e.plain.size())) return "argument " + std::to_string(n) + " does not exist";
    if (e.plain[size_t(n - 1)] != conv) return "argument " + std::to_string(n) + " changes its conversion";
    used.insert(n);
  }
  for (int n = 1; n <= int(e.plain.size()); ++n)
    if (used.count(n) != 1) return "argument " + std::to_string(n) + " is not used exactly once";
  return "";
}

const char *const k_files[] = {"ja", "es", "fr", "de", "it", "nl", "ru", "ko", "zh-Hans", "zh-Hant", "pt-BR"};

fs::path table_path(const char *code) { return fs::path(VELL_SOURCE_DIR) / "runtime/ui/i18n" / (std::string(code) + ".inc"); }

TEST(I18nTables, EveryCodeTextHasARowInEveryLanguage) {
  const auto texts = code_texts();
  ASSERT_FALSE(texts.empty()) << "no call of L or L_line found: the scan is broken";
  for (const char *code : k_files) {
    std::vector<std::string> errors;
    std::set<std::string> keys;
    for (const Row &r : parse_table(table_path(code), errors)) keys.insert(r.en);
    EXPECT_TRUE(errors.empty()) << errors.front();
    for (const auto &[text, where] : texts)
      EXPECT_TRUE(keys.count(text)) << code << ".inc has no row for \"" << text << "\" (" << where << ")";
  }
}

// The list of the data-folder code's texts holds every text its sources
// give the player: each literal of an error they set (set_error, copy_out,
// move_fail, and the texts formatted into `text`) is a listed text, or the
// start of one that goes on with " %s" (move_fail adds the path and the
// reason). A new error text there without its place in the list fails here.
TEST(I18nTables, TheDataFolderTextsAreAllListed) {
  const std::set<std::string> listed(std::begin(rt_data_texts), std::end(rt_data_texts));
  const std::regex error_call(R"((^|[^A-Za-z0-9_])(set_error|copy_out|move_fail)\(|snprintf\(text,)");
  int found = 0;
  for (const char *file : {"runtime/setup/rt_folder_check.cpp", "runtime/setup/rt_move.cpp"}) {
    const std::string src = read_all(fs::path(VELL_SOURCE_DIR) / file);
    ASSERT_FALSE(src.empty()) << file;
    for (const std::string &t : call_literals(src, error_call)) {
      if (!readable(t)) continue;
      ++found;
      EXPECT_TRUE(listed.count(t) || listed.count(t + " %s"))
          << file << " gives the player \"" << t << "\", which setup/rt_data_texts.h does not list";
    }
  }
  EXPECT_GT(found, 10) << "the scan found no error texts: it is broken";
}

// Each data-folder error as the player meets it (a listed text, or one with
// a path and a reason in brackets in its "%s") comes out whole in every
// language: nothing of its English frame is left, the path and the system's
// error text are kept as they are, and the code's own reason ("differs") is
// translated.
TEST(I18nTables, TheDataFolderErrorsComeOutTranslatedWhole) {
  const std::string path = "/home/player/Games, old (2)/data: saves";
  const std::string reasons[] = {strerror(ENOSPC), strerror(EACCES), "differs"};
  for (int lang = 1; lang < SETTINGS_LANGUAGES; ++lang) {
    if (!i18n_table(lang)) continue;
    setenv("CORVHOST_MENU_LANG", g_language_codes[lang], 1);
    i18n_forget_language_for_test();
    for (const char *t : rt_data_texts) {
      const std::string en = t;
      const size_t at = en.find("%s");
      for (const std::string &reason : reasons) {
        const std::string part = path + " (" + reason + ")";
        const std::string line = at == std::string::npos ? en : en.substr(0, at) + part + en.substr(at + 2);
        std::string out;
        ASSERT_TRUE(L_frame(line.c_str(), rt_data_texts, rt_data_text_count, &out)) << line;
        SCOPED_TRACE(std::string(g_language_codes[lang]) + ": \"" + line + "\" -> \"" + out + "\"");
        EXPECT_NE(out, line);
        // Names stay as they are: "CORV Zazere" is no English left over.
        for (std::string piece : {en.substr(0, at), at == std::string::npos ? "" : en.substr(at + 2)}) {
          for (size_t n = piece.find("CORV Zazere"); n != std::string::npos; n = piece.find("CORV Zazere"))
            piece.replace(n, 11, "");
          if (piece.find_first_not_of(" .:") != std::string::npos) EXPECT_EQ(out.find(piece), std::string::npos) << piece;
        }
        if (at == std::string::npos) break;
        EXPECT_NE(out.find(path + " ("), std::string::npos);
        if (reason == "differs") EXPECT_NE(out.find(std::string(" (") + L("differs") + ")"), std::string::npos);
        else EXPECT_NE(out.find(part), std::string::npos);
      }
    }
    // A line of none of the frames is left to the caller.
    std::string out = "kept";
    EXPECT_FALSE(L_frame("Something else /a", rt_data_texts, rt_data_text_count, &out));
    EXPECT_EQ(out, "kept");
  }
  unsetenv("CORVHOST_MENU_LANG");
  i18n_forget_language_for_test();
}

TEST(I18nTables, LanguagesHaveTheSameRowsOnce) {
  std::vector<std::string> errors;
  std::vector<Row> first = parse_table(table_path(k_files[0]), errors);
  ASSERT_TRUE(errors.empty()) << errors.front();
  for (const char *code : k_files) {
    std::vector<Row> rows = parse_table(table_path(code), errors);
    ASSERT_TRUE(errors.empty()) << errors.front();
    std::set<std::string> seen;
    for (const Row &r : rows) EXPECT_TRUE(seen.insert(r.en).second) << code << ".inc:" << r.line << " repeats \"" << r.en << "\"";
    ASSERT_EQ(rows.size(), first.size()) << code;
    for (size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(rows[i].en, first[i].en) << code << ".inc:" << rows[i].line << " is not the row of " << k_files[0] << ".inc";
  }
}

// The lower-case English words a translation in another script keeps: an
// English word of three letters or more, outside the names, commands and
// file names a translation keeps on purpose.
std::vector<std::string> english_words(std::string text) {
  for (const char *kept : {"Pompom and the Vellmark", "sudo apt install zenity", "macOS"})
    for (size_t at = text.find(kept); at != std::string::npos; at = text.find(kept, at))
      text.replace(at, strlen(kept), " ");
  // File names and their parts ("nintendo_udsg-r_std_003", ".ttf").
  text = std::regex_replace(text, std::regex("[A-Za-z0-9]*[_.][A-Za-z0-9]+[A-Za-z0-9_.-]*"), " ");
  std::vector<std::string> out;
  const std::regex word("(^|[^A-Za-z%\\\\])([a-z]{3,})(?![A-Za-z])");
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
    const std::string w = (*it)[2];
    if (w != "exefs" && w != "romfs" && w != "zenity") out.push_back(w);
  }
  return out;
}

// In the languages of other scripts, a row may keep its English text only
// for names (Nintendo Switch, View + Menu), and a translation keeps no
// English word of its own text ("ultrawide" left in a Russian sentence).
TEST(I18nTables, OtherScriptsKeepOnlyNamesInEnglish) {
  const std::regex word("(^|[^A-Za-z])[a-z]{3,}");
  for (const char *code : {"ja", "ru", "ko", "zh-Hans", "zh-Hant"}) {
    std::vector<std::string> errors;
    for (const Row &r : parse_table(table_path(code), errors)) {
      EXPECT_FALSE(r.en == r.text && std::regex_search(r.en, word))
          << code << ".inc:" << r.line << " keeps \"" << r.en << "\" in English";
      if (r.en == r.text) continue;
      for (const std::string &w : english_words(r.text))
        EXPECT_EQ(r.en.find(w), std::string::npos)
            << code << ".inc:" << r.line << " keeps the English \"" << w << "\" in \"" << r.text << "\"";
    }
    EXPECT_TRUE(errors.empty());
  }
}

// The word check itself: it finds an English word left inside another
// script's sentence, and passes the names, commands and files kept on
// purpose.
TEST(I18nTables, TheEnglishWordCheckFindsWordsAndPassesNames) {
  struct Case {
    const char *text;
    std::vector<std::string> words;
  } cases[] = {
      {"на широких экранах, вплоть до ultrawide.", {"ultrawide"}},
      {"ワイド画面ではwide表示", {"wide"}},
      {"Выберите папку с exefs и romfs, извлечёнными из Pompom and the Vellmark.", {}},
      {"Установите zenity (sudo apt install zenity).", {}},
      {"macOS может запросить разрешение.", {}},
      {"импортируйте nintendo_udsg-r_std_003 и файлы .bfttf или .ttf", {}},
      {"3840 x 2160で描画中。1x〜4x、75%", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(english_words(c.text), c.words) << c.text;
}

TEST(I18nTables, TranslationsKeepTheirArguments) {
  for (const char *code : k_files) {
    std::vector<std::string> errors;
    for (const Row &r : parse_table(table_path(code), errors)) {
      const std::string why = arguments_differ(r.en, r.text);
      EXPECT_EQ(why, "") << code << ".inc:" << r.line << " \"" << r.en << "\" -> \"" << r.text << "\"";
    }
  }
}

TEST(I18nTables, ArgumentCheckItself) {
  struct Case {
    const char *en, *text;
    bool ok;
  } cases[] = {
      {"Auto (%s)", "Automatisch (%s)", true},
      {"Swapped. %s is on %s now.", "%2$s: %1$s", true},
      {"Swapped. %s is on %s now.", "%2$s", false},
      {"Swapped. %s is on %s now.", "%1$s %1$s %2$s", false},
      {"Swapped. %s is on %s now.", "%2$s %s", false},
      {"Only %.1f GB is free.", "Nur %.1f GB frei.", true},
      {"Only %.1f GB is free.", "Nur %.0f GB frei.", false},
      {"Only %.1f GB is free.", "Nur GB frei.", false},
      {"Shortcut %d is %s now.", "Kürzel %s ist %d.", false},
      {"%.0f%% of the display", "%.0f %% de l'affichage", true},
      {"%.0f%% of the display", "%.0f % de l'affichage", false},
      {"100% is normal", "100 % est normal", true},
      {"Volume", "Volume %s", false},
  };
  for (const Case &c : cases) EXPECT_EQ(arguments_differ(c.en, c.text).empty(), c.ok) << c.en << " -> " << c.text;
}

TEST(I18nTables, CompiledTablesAreTheFiles) {
  for (const char *code : k_files) {
    int lang = 0;
    for (int i = 1; i < SETTINGS_LANGUAGES; ++i)
      if (strcmp(g_language_codes[i], code) == 0) lang = i;
    ASSERT_NE(lang, 0) << code;
    const i18n_pair *p = i18n_table(lang);
    ASSERT_NE(p, nullptr) << code;
    std::vector<std::string> errors;
    size_t n = 0;
    for (const Row &r : parse_table(table_path(code), errors)) {
      ASSERT_NE(p[n].en, nullptr) << code << " ends early";
      EXPECT_EQ(r.en, p[n].en) << code << ".inc:" << r.line;
      EXPECT_EQ(r.text, p[n].text) << code << ".inc:" << r.line;
      ++n;
    }
    EXPECT_EQ(p[n].en, nullptr) << code;
  }
  EXPECT_EQ(i18n_table(0), nullptr);
  EXPECT_EQ(i18n_table(2), nullptr);
}

}  // namespace
