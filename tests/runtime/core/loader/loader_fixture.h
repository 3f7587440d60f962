// Boots the fixture game the way the boot loop does: release check, game
// library (the test game), modules at their guest bases, dispatch tables.
// Paths come from the build (VELL_FIXTURE_* definitions).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/loader/game_version.h"
#include "core/loader/gamelib.h"
#include "core/loader/loader.h"
#include "platform/plat_mem.h"
#include "core/loader/rt_dispatch.h"

inline std::string fixture_game() { return VELL_FIXTURE_GAME_DIR; }
inline std::string fixture_exefs() { return fixture_game() + "/exefs"; }
inline std::string fixture_elf(const char *name) { return std::string(VELL_FIXTURE_ELF_DIR) + "/" + name + ".so"; }
inline std::string testgame_lib() { return std::string(VELL_TESTGAME_DIR) + "/corvgame.dll"; }

inline bool fixture_boot(std::string *why) {
  // The runtime's start-up code normally reserved the range already.
  if (!g_lo && !plat_reserve_guest(GUEST_LO, GUEST_HI)) {
    *why = "cannot reserve the guest range";
    return false;
  }
  setenv("CORVHOST_GAME_LIB", testgame_lib().c_str(), 1);
  char err[512] = "";
  if (!game_version_select(fixture_game().c_str(), err, sizeof err) ||
      !gamelib_load(fixture_game().c_str(), err, sizeof err)) {
    *why = err;
    return false;
  }
  loader_load(fixture_exefs().c_str());
  dispatch_init();
  return true;
}
