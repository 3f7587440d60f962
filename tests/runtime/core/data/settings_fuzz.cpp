// Arbitrary bytes as the settings file: loading never fails, every value
// lands in its range, and what is written back reads back the same (load,
// save, load, save gives the same file twice).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/data/settings.h"
#include "support/test_tmp.h"

static test_tmp_dir g_tmp("vell-settings-fuzz-");

static std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = g_tmp.path + "/corvhost.ini";
  static bool once = [] { return setenv("CORVHOST_SETTINGS", path.c_str(), 1) == 0; }();
  if (!once) abort();
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  settings_reset_for_test();
  settings_load();
  const settings_t &s = g_settings;
  if (!(s.volume >= 0.0f && s.volume <= 2.0f)) abort();
  if (s.dynamic_min != 360 && s.dynamic_min != 540 && s.dynamic_min != 720) abort();
  if (s.rumble_strength < 25 || s.rumble_strength > 100) abort();
  settings_save();
  const std::string first = slurp(path);
  settings_reset_for_test();
  settings_load();
  settings_save();
  if (slurp(path) != first) abort();
  return 0;
}
