// The interpolation mode (see interp_mode.h): the environment overrides the
// player's setting.
#include "nvn/exec/interp_mode.h"

#include <cstdlib>
#include <cstring>

#include "platform/rt_log.h"
#include "core/data/settings.h"

RT_LOG_DEFINE(ilog, "[interp] ");

int interp_wanted(void) {
  static const int from_env = [] {
    const char *e = getenv("CORVHOST_INTERP");
    if (!e || !*e) return -1;
    ilog("CORVHOST_INTERP=%s\n", e);
    return strcmp(e, "measure") == 0 ? 1 : strcmp(e, "0") == 0 || strcmp(e, "off") == 0 ? 0 : 2;
  }();
  return from_env >= 0 ? from_env : 2 * (g_settings.frame_interp ? 1 : 0);
}
