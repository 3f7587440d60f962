// Arbitrary lines through the shipped tables: composing never reads outside
// the line and gives the same cached result twice, and upper-casing keeps the
// byte length (every mapping stays within its UTF-8 length).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/data/settings.h"
#include "ui/i18n/i18n.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the language.
  static const char *const langs[] = {"ja", "fr", "de", "ru", "zh-Hans", "en-US"};
  setenv("CORVHOST_MENU_LANG", langs[data[0] % 6], 1);
  i18n_forget_language_for_test();
  const std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string text = line.c_str();  // up to the first zero byte, as C callers pass it
  const char *a = L_line(text.c_str());
  if (!a || L_line(text.c_str()) != (i18n_english() ? text.c_str() : a)) abort();
  const char *single = L(text.c_str());
  if (!single) abort();
  if (i18n_upper(text.c_str()).size() != text.size()) abort();
  return 0;
}
