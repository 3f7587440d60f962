// Arbitrary bytes as the release host's list: the chosen tag is one of the
// list's "tag_name" values, ranks above this build and above every other
// value of the list, and has a label. The same bytes as CORVHOST_UPDATE_TAGS
// items (up to the first zero byte) give a list whose best tag is one of the
// items.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "core/data/rt_version.h"
#include "setup/update_check.h"

namespace {

void check_best(const std::string &text) {
  const std::string best = update_best_tag(text);
  if (best.empty()) return;
  if (text.find("\"" + best + "\"") == std::string::npos) abort();
  if (tag_rank(best) <= tag_rank(corvhost_version())) abort();
  if (tag_label(best, true).empty() || tag_label(best, false).empty()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  check_best(text);
  // Every label is made without reading outside the tag, for any tag.
  tag_label(text, true);
  const std::string items = text.substr(0, text.find('\0'));
  const std::string listed = update_tags_text(items.c_str());
  check_best(listed);
  const std::string best = update_best_tag(listed);
  // An item holding a quote ends its value early: such a list is not checked.
  if (!best.empty() && items.find('"') == std::string::npos && ("," + items + ",").find("," + best + ",") == std::string::npos) abort();
  return 0;
}
