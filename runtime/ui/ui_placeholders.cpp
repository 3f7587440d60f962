// Weak stand-ins for the translations (see ui_placeholders.h).
#include "ui/ui_placeholders.h"

#include <mutex>
#include <set>

// Passes UI text through unchanged, offers one fixed glyph table, and remembers each font atlas
// asked about.
__attribute__((weak)) const char *L(const char *text) { return text; }

__attribute__((weak)) const ImWchar *i18n_glyph_ranges(void) {
  // Inclusive first/last pairs closed by 0; static because the returned pointer must outlive the
  // call.
  static const ImWchar ranges[] = {0x0020, 0x017F, 0x2010, 0x2027, 0};
  return ranges;
}

__attribute__((weak)) void i18n_merge_fonts(ImFontAtlas *, float, float) {}

__attribute__((weak)) bool i18n_fonts_stale(ImFontAtlas *atlas) {
  static std::mutex mu;
  static std::set<ImFontAtlas *> built;
  std::lock_guard<std::mutex> lock(mu);
  // Inserting an atlas pointer already in the set yields false, so only its first query reports
  // stale.
  return built.insert(atlas).second;
}
