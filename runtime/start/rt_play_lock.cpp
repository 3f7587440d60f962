#include "start/rt_play_lock.h"

#include <SDL3/SDL_messagebox.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fatal/rt_crash.h"
#include "platform/plat_proc.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(blog, "[boot] ")

namespace {
// Beside the data root's own files. Only its lock matters: the file itself
// may stay after any end of the process, and a later game locks it again.
constexpr char kLockName[] = ".vell-play.lock";
}  // namespace

int rt_play_lock_take(char *why, size_t size) {
  if (size) why[0] = 0;
  // Whatever is found at that name is outside input: a link is not followed,
  // a pipe does not block the open, and only a regular file is locked.
  const int fd = open(kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    blog("cannot make the play lock %s in the data folder (%s): another copy of the game on this folder is not "
         "refused\n", kLockName, strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    blog("%s in the data folder is not a file: left as it is; another copy of the game on this folder is not "
         "refused\n", kLockName);
    close(fd);
    return -1;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      blog("cannot lock %s (%s): another copy of the game on this folder is not refused\n", kLockName,
           strerror(errno));
      close(fd);
      return -1;
    }
    char name[64];
    const int pid = plat_flock_holder(fd, true, name, sizeof name);
    if (pid > 0)
      snprintf(why, size,
               "The game is already running on this data folder (%s, process %d). Quit it, then play again.",
               *name ? name : "?", pid);
    else
      snprintf(why, size, "The game is already running on this data folder. Quit it, then play again.");
    close(fd);
    return RT_PLAY_BUSY;
  }
  return fd;
}

void rt_play_refused(const char *why) {
  blog("%s\n", why);
  fflush(stderr);
  if (rt_crash_dialog_wanted()) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Vellmark Zazere", why, nullptr);
  exit(RT_PLAY_BUSY_EXIT);
}
