// Translations of the UI's texts (see i18n.h).
#include "ui/i18n/i18n.h"

#include <algorithm>
#include <bitset>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/rt_log.h"
#include "core/data/settings.h"

// Gives the current language's version of the UI's English texts, with the English itself as the
// fallback. L answers with one exact lookup, while L_line runs compose, which cuts an unknown line
// into smaller pieces until the table knows them, and caches the result. Both read a Table that
// table_of builds from the language's pair array on first use and that keeps pointers into that
// array. i18n_lang picks the language and resolves it again when the setting changes.
// i18n_glyph_ranges collects the characters of the same array for the font code.
RT_LOG_DEFINE(ilog, "[i18n] ");

namespace {

constexpr int k_english = 2;
// Each nested compose call adds one to the depth. At this depth a piece still gets its exact
// lookup, but is no longer cut up.
constexpr int k_max_depth = 7;

// The views and `text` point into the pair array, so its strings must outlive the pattern. The key
// "Save %s of %s" gives the pieces "Save ", " of " and "", and a literal length of 9.
struct Pattern {
  std::vector<std::string_view> pieces;  // n arguments give n + 1 pieces
  const char *text;
  size_t literal;
};

// `lines` owns its strings. An unordered_map does not move its elements when it grows, so the
// pointers L_line hands out survive later inserts.
struct Table {
  std::unordered_map<std::string_view, const char *> exact;
  std::vector<Pattern> patterns;
  std::unordered_map<std::string, std::string> lines;
};

// A key is a pattern only when each "%" starts a "%s" and no two of them
// touch: an empty inner piece would make the split ambiguous.
bool make_pattern(const char *en, const char *text, Pattern &out) {
  std::string_view s(en);
  if (s.find("%s") == std::string_view::npos) return false;
  out.pieces.clear();
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 1 >= s.size() || s[i + 1] != 's') return false;
    out.pieces.push_back(s.substr(start, i - start));
    start = i + 2;
    ++i;
  }
  out.pieces.push_back(s.substr(start));
  // Only inner pieces are checked; an empty first or last piece just means that the key starts or
  // ends with "%s".
  for (size_t k = 1; k + 1 < out.pieces.size(); ++k)
    if (out.pieces[k].empty()) return false;
  out.text = text;
  out.literal = 0;
  for (std::string_view p : out.pieces) out.literal += p.size();
  return true;
}

const i18n_pair *const *g_test_tables = nullptr;

const i18n_pair *source_table(int lang) {
  if (g_test_tables) return g_test_tables[lang];
  return i18n_table(lang);
}

// Built on a language's first use and kept; the lock only matters for the
// first build, as the menus and the start screen never draw at once.
std::mutex g_build_lock;
std::unique_ptr<Table> g_tables[SETTINGS_LANGUAGES];
std::unique_ptr<std::vector<uint16_t>> g_ranges[SETTINGS_LANGUAGES];

// The reference outlives the lock because a built Table stays in its slot until
// i18n_tables_for_test resets it. Rows without a translation are skipped, so their lookup misses
// and the English shows. For duplicate keys emplace keeps the first row in `exact`. A language
// without a source gets an empty Table.
Table &table_of(int lang) {
  std::lock_guard<std::mutex> lock(g_build_lock);
  if (g_tables[lang]) return *g_tables[lang];
  auto t = std::make_unique<Table>();
  if (const i18n_pair *p = source_table(lang)) {
    for (; p->en; ++p) {
      if (!p->text || !*p->text) continue;
      t->exact.emplace(p->en, p->text);
      Pattern pat;
      if (make_pattern(p->en, p->text, pat)) t->patterns.push_back(std::move(pat));
    }
  }
  // More fixed text means a closer fit, so "Slot %s saved" (11) is tried before "Slot %s" (5),
  // which would take " saved" into its argument. Equal lengths keep the table's order.
  std::stable_sort(t->patterns.begin(), t->patterns.end(),
                   [](const Pattern &a, const Pattern &b) { return a.literal > b.literal; });
  g_tables[lang] = std::move(t);
  return *g_tables[lang];
}

std::unordered_set<std::string> g_missing_seen[SETTINGS_LANGUAGES];

bool missing_on(void) {
  static const bool on = getenv("CORVHOST_I18N_MISSING") != nullptr;
  return on;
}

// Only texts that look like English words are worth a line: numbers, names
// typed by the player and non-ASCII texts are not.
void missing(int lang, std::string_view s) {
  if (!missing_on()) return;
  bool letter = false, digit = false;
  for (unsigned char c : s) {
    if (c >= 0x80) return;
    letter |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit |= c >= '0' && c <= '9';
  }
  // Short texts with a digit, such as "F10", are dropped; "Level 3" has seven characters and is
  // logged, once for each language.
  if (!letter || (s.size() < 5 && digit)) return;
  if (!g_missing_seen[lang].emplace(s).second) return;
  ilog("%s: missing \"%.*s\"\n", g_language_codes[lang], int(s.size()), s.data());
}

std::string compose(Table &t, int lang, std::string_view s, int depth);

// Splits at every `sep` found after the first character; false when there is
// none.
bool compose_split(Table &t, int lang, std::string_view s, std::string_view sep, int depth, std::string &out) {
  // The search starts at 1, so a line that begins with the separator does not give an empty first
  // piece there.
  size_t at = s.find(sep, 1);
  if (at == std::string_view::npos) return false;
  // A separator can have a row of its own in the table; its translation then joins the pieces.
  auto own = t.exact.find(sep);
  std::string_view joint = own != t.exact.end() ? std::string_view(own->second) : sep;
  out.clear();
  size_t start = 0;
  for (;;) {
    out += compose(t, lang, s.substr(start, at - start), depth + 1);
    if (at == std::string_view::npos) break;
    out += joint;
    start = at + sep.size();
    at = s.find(sep, start);
  }
  return true;
}

bool compose_pattern(Table &t, int lang, const Pattern &p, std::string_view s, int depth, std::string &out) {
  std::string_view first = p.pieces.front(), last = p.pieces.back();
  // At least one byte must remain between the fixed ends, or there is nothing for an argument to
  // hold.
  if (s.size() <= first.size() + last.size()) return false;
  if (s.substr(0, first.size()) != first || s.substr(s.size() - last.size()) != last) return false;
  const size_t end = s.size() - last.size();
  std::vector<std::string_view> args;
  size_t pos = first.size();
  for (size_t k = 1; k + 1 < p.pieces.size(); ++k) {
    // Searching from pos + 1 keeps each argument at least one byte long, and the leftmost match
    // wins. With "%s of %s" and "3 of 10", " of " is found at 1, which gives "3" and then "10".
    size_t f = s.find(p.pieces[k], pos + 1);
    if (f == std::string_view::npos || f + p.pieces[k].size() > end) return false;
    args.push_back(s.substr(pos, f - pos));
    pos = f + p.pieces[k].size();
  }
  if (pos >= end) return false;
  args.push_back(s.substr(pos, end - pos));

  out.clear();
  size_t next = 0;
  for (const char *c = p.text; *c; ++c) {
    // A plain "%s" takes the arguments in order; "%2$s" picks the second, so a translation can
    // reorder them. A placeholder beyond the last argument writes nothing.
    if (c[0] == '%' && c[1] == 's') {
      if (next < args.size()) out += compose(t, lang, args[next], depth + 1);
      ++next;
      ++c;
    } else if (c[0] == '%' && c[1] >= '1' && c[1] <= '9' && c[2] == '$' && c[3] == 's') {
      size_t n = size_t(c[1] - '1');
      if (n < args.size()) out += compose(t, lang, args[n], depth + 1);
      c += 3;
    } else {
      out += *c;
    }
  }
  return true;
}

// The order of the attempts decides the result: an exact row overrides any cutting, and the arrow
// is split before the patterns so that no argument spans it. Only a piece that fits no rule
// reaches missing().
std::string compose(Table &t, int lang, std::string_view s, int depth) {
  auto hit = t.exact.find(s);
  if (hit != t.exact.end()) return hit->second;
  if (depth >= k_max_depth || s.empty()) return std::string(s);
  std::string out;
  if (compose_split(t, lang, s, "  ->  ", depth, out)) return out;
  for (const Pattern &p : t.patterns)
    if (compose_pattern(t, lang, p, s, depth, out)) return out;
  // "Stereo (default)" is cut at 6 into "Stereo" and "default", each composed alone; the brackets
  // are put back as they were.
  if (s.size() > 3 && s.back() == ')') {
    size_t open = s.rfind(" (");
    if (open != std::string_view::npos && open >= 1 && open + 2 <= s.size() - 1)
      return compose(t, lang, s.substr(0, open), depth + 1) + " (" +
             compose(t, lang, s.substr(open + 2, s.size() - 1 - (open + 2)), depth + 1) + ")";
  }
  // "Slot 12" stops at digits = 5, so "Slot" is composed and " 12" is appended unchanged. "F10"
  // has no space before its number and is left whole.
  size_t digits = s.size();
  while (digits > 0 && s[digits - 1] >= '0' && s[digits - 1] <= '9') --digits;
  if (digits < s.size() && digits >= 2 && s[digits - 1] == ' ')
    return compose(t, lang, s.substr(0, digits - 1), depth + 1) + std::string(s.substr(digits - 1));
  for (std::string_view sep : {": ", ", ", " / "})
    if (compose_split(t, lang, s, sep, depth, out)) return out;
  missing(lang, s);
  return std::string(s);
}

// -1 means not resolved yet; g_lang_setting is the setting value the cached index was resolved
// from.
int g_lang = -1;
int32_t g_lang_setting = INT32_MIN;

void add_utf8(std::bitset<65536> &set, const char *s) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  while (*p) {
    uint32_t c = *p;
    int more = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    ++p;
    if (more < 0) continue;
    // Keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three following
    // bytes. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    if (more) c &= 0x3F >> more;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) {
        // Marks a cut sequence so that the range test below drops it. `p` stays on the offending
        // byte, which may be the terminator, and decoding goes on from there.
        c = UINT32_MAX;
        break;
      }
      c = c << 6 | (*p & 0x3F);
    }
    if (c <= 0xFFFF) set.set(c);
  }
}

// The letters a value label upper-cases: Latin-1, Latin Extended-A and the
// Cyrillic lower cases. Sharp s has no single upper-case letter and stays.
uint32_t upper2(uint32_t c) {
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x137 && (c & 1)) return c - 1;
  // Parity is reversed in these stretches: here the lower case is even (0x13A to 0x139), while
  // around them it is odd (0x101 to 0x100).
  if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && !(c & 1)) return c - 1;
  if (c >= 0x14A && c <= 0x177 && (c & 1)) return c - 1;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

}  // namespace

int i18n_lang(void) {
  if (g_lang < 0 || g_settings.language != g_lang_setting) {
    g_lang_setting = g_settings.language;
    const char *env = getenv("CORVHOST_MENU_LANG");
    const char *code = env ? env : settings_menu_language();
    // English stays when the code is null or matches none of the entries. The environment
    // variable, when set, wins over the setting.
    g_lang = k_english;
    for (int i = 1; i < SETTINGS_LANGUAGES; ++i)
      if (code && strcmp(code, g_language_codes[i]) == 0) g_lang = i;
  }
  return g_lang;
}

void i18n_forget_language_for_test(void) { g_lang = -1; }

bool i18n_english(void) { return i18n_lang() == k_english; }

const char *L(const char *text) {
  if (!text || !*text) return text;
  int lang = i18n_lang();
  if (lang == k_english) return text;
  Table &t = table_of(lang);
  auto hit = t.exact.find(text);
  if (hit != t.exact.end()) return hit->second;
  missing(lang, text);
  return text;
}

const char *L_line(const char *line) {
  int lang = i18n_lang();
  if (lang == k_english || !line) return line;
  Table &t = table_of(lang);
  auto hit = t.lines.find(line);
  if (hit == t.lines.end()) hit = t.lines.emplace(line, compose(t, lang, line, 0)).first;
  return hit->second.c_str();
}

namespace {

// `frame`'s translation with `part` in place of its "%s" (or "%1$s").
std::string fill_frame(const char *frame, const std::string &part) {
  std::string t = L(frame);
  size_t at = t.find("%s"), n = 2;
  if (at == std::string::npos) {
    at = t.find("%1$s");
    n = 4;
  }
  if (at == std::string::npos) return t + " " + part;  // the table check keeps this from happening
  return t.replace(at, n, part);
}

}  // namespace

bool L_frame(const char *line, const char *const *frames, size_t count, std::string *out) {
  if (!line || !out) return false;
  const std::string_view s(line);
  // Whole texts go first, so a frame with a placeholder cannot claim a line that is itself one of
  // the texts.
  for (size_t i = 0; i < count; ++i)
    if (s == frames[i] && std::string_view(frames[i]).find("%s") == std::string_view::npos) {
      *out = L(frames[i]);
      return true;
    }
  for (size_t i = 0; i < count; ++i) {
    const std::string_view f(frames[i]);
    const size_t at = f.find("%s");
    if (at == std::string_view::npos || f.find("%s", at + 2) != std::string_view::npos) continue;
    const std::string_view head = f.substr(0, at), tail = f.substr(at + 2);
    if (s.size() <= head.size() + tail.size() || s.substr(0, head.size()) != head ||
        s.substr(s.size() - tail.size()) != tail)
      continue;
    std::string part(s.substr(head.size(), s.size() - head.size() - tail.size()));
    const size_t open = part.rfind(" (");
    if (open != std::string::npos && part.back() == ')') {
      // For the frame "Cannot open %s." and the line "Cannot open a.txt (Not found).", the part is
      // 17 bytes long with `open` at 5, so the reason is the 9 bytes "Not found".
      const std::string reason = part.substr(open + 2, part.size() - open - 3);
      for (size_t k = 0; k < count; ++k)
        if (reason == frames[k]) {
          part = part.substr(0, open) + " (" + L(frames[k]) + ")";
          break;
        }
    }
    *out = fill_frame(frames[i], part);
    return true;
  }
  return false;
}

// Each branch writes as many bytes as it reads, so the result has the input's length. Null gives
// an empty string.
std::string i18n_upper(const char *text) {
  std::string out;
  if (!text) return out;
  const size_t n = strlen(text);
  out.reserve(n);
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < n;) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += char(b >= 'a' && b <= 'z' ? b - 0x20 : b);
      ++i;
    } else if (b >= 0xC0 && b <= 0xDF) {
      // A lead byte without its continuation byte is copied alone, so a
      // broken sequence never swallows the character after it.
      if (i + 1 >= n || (s[i + 1] & 0xC0) != 0x80) {
        out += char(b);
        ++i;
        continue;
      }
      // Two bytes are enough for the result: upper2 raises only 0xFF, to 0x178, and two-byte UTF-8
      // reaches 0x7FF.
      uint32_t c = upper2(uint32_t(b & 0x1F) << 6 | (s[i + 1] & 0x3F));
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
      i += 2;
    } else {
      size_t len = b >= 0xE0 && b <= 0xEF ? 3 : 4;
      for (size_t k = 0; k < len && i < n; ++k) out += char(s[i++]);
    }
  }
  return out;
}

const uint16_t *i18n_glyph_ranges(void) {
  const int lang = i18n_lang();
  std::lock_guard<std::mutex> lock(g_build_lock);
  if (g_ranges[lang]) return g_ranges[lang]->data();
  static const uint16_t base[][2] = {{0x0020, 0x017F}, {0x2010, 0x2027}, {0x2039, 0x203A}, {0x2122, 0x2122},
                                     {0x2190, 0x2193}, {0x25A1, 0x25A1}, {0x25B8, 0x25B8}, {0x2713, 0x2713}};
  auto set = std::make_unique<std::bitset<65536>>();
  for (const auto &r : base)
    for (uint32_t c = r[0]; c <= r[1]; ++c) set->set(c);
  for (const char *name : g_language_endonyms) add_utf8(*set, name);
  // Reads the source array directly: table_of would take g_build_lock again, which this function
  // already holds.
  if (lang != k_english)
    if (const i18n_pair *p = source_table(lang))
      for (; p->en; ++p)
        if (p->text) add_utf8(*set, p->text);
  auto out = std::make_unique<std::vector<uint16_t>>();
  // Joins neighbours into runs: 0x41, 0x42, 0x43 and 0x50 give the pairs (0x41, 0x43) and (0x50,
  // 0x50). It starts at 1 because 0 ends the list.
  for (uint32_t c = 1; c <= 0xFFFF; ++c) {
    if (!set->test(c)) continue;
    uint32_t last = c;
    while (last < 0xFFFF && set->test(last + 1)) ++last;
    out->push_back(uint16_t(c));
    out->push_back(uint16_t(last));
    c = last;
  }
  out->push_back(0);
  g_ranges[lang] = std::move(out);
  return g_ranges[lang]->data();
}

// Frees every built table and range list, so pointers got earlier from L_line or i18n_glyph_ranges
// must not be used after it.
void i18n_tables_for_test(const i18n_pair *const *tables) {
  std::lock_guard<std::mutex> lock(g_build_lock);
  g_test_tables = tables;
  for (auto &t : g_tables) t.reset();
  for (auto &r : g_ranges) r.reset();
  for (auto &m : g_missing_seen) m.clear();
}
