// Stand-ins for neighbours of the HLE functions that are built later (the
// window loop, the menus and the file system). Each is weak, so the real
// function replaces it as soon as its component is linked. None of this is
// the system's behaviour.
#include <cstdlib>
#include <cstring>

// Stands in for the window loop until it exists: there is no window, so it has no focus.
__attribute__((weak)) bool ui_window_focused(void) { return false; }

// Stands in for the name-entry keyboard until the menus exist: CORVHOST_KBD_AUTO confirms its value at once, otherwise the entry is cancelled.
__attribute__((weak)) bool menu_keyboard_run(const char *, int max_len, char *result, int result_size) {
  const char *v = getenv("CORVHOST_KBD_AUTO");
  if (!v || !*v || result_size <= 0) return false;
  if (max_len < 1 || max_len > 23) max_len = 8;
  size_t n = strlen(v);
  if (n > static_cast<size_t>(max_len)) n = static_cast<size_t>(max_len);
  if (n > static_cast<size_t>(result_size - 1)) n = static_cast<size_t>(result_size - 1);
  memcpy(result, v, n);
  result[n] = 0;
  return true;
}

// Stands in for the file system service until it exists: there is no RomFS, so no path starts with anything.
__attribute__((weak)) bool romfs_has_prefix(const char *) { return false; }
