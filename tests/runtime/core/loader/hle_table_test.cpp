// Every mangled name in the HLE table demangles (c++filt) to one of the
// signatures the runtime means to implement: a typo in a mangled name would
// silently leave the game's own code in place. Also: names are unique and
// every record has a function.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "core/loader/hle_registry.h"

extern "C" {
extern const hle_entry __start_hle_impls[] __attribute__((weak));
extern const hle_entry __stop_hle_impls[] __attribute__((weak));
}

static void fx_hooked(guest_context *ctx) { ctx->x[0] = 0; }
HLE_IMPL("_ZN2nn2fx6HookedEi", fx_hooked);
HLE_IMPL("nvnTestEntryPoint", fx_hooked);

namespace {

std::string demangle(const std::string &name) {
  std::string cmd = "c++filt '" + name + "'";  // names are [A-Za-z0-9_] only, checked below
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HleTable, MangledNamesDemangleToKnownSignatures) {
  std::set<std::string> known;
  std::ifstream f(VELL_HLE_SIGNATURES);
  ASSERT_TRUE(f) << VELL_HLE_SIGNATURES;
  for (std::string line; std::getline(f, line);)
    if (!line.empty() && line[0] != '#') known.insert(line);

  ASSERT_NE(__start_hle_impls, nullptr);
  std::set<std::string> seen;
  int mangled = 0;
  for (const hle_entry *e = __start_hle_impls; e < __stop_hle_impls; e++) {
    if (!e->name) continue;
    const std::string name = e->name;
    EXPECT_NE(e->fn, nullptr) << name;
    EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
    if (name.rfind("_Z", 0) != 0) continue;
    ASSERT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
              std::string::npos)
        << name;
    const std::string sig = demangle(name);
    EXPECT_NE(sig, name) << "does not demangle: " << name;
    EXPECT_TRUE(known.count(sig)) << name << " demangles to \"" << sig << "\"";
    mangled++;
  }
  EXPECT_GE(mangled, 1);
  EXPECT_EQ(hle_lookup_impl("_ZN2nn2fx6HookedEi"), fx_hooked);
  EXPECT_EQ(hle_lookup_impl("_ZN2nn2fx6HookedEj"), nullptr);
}

}  // namespace
