/*
 * Works out from the executable's path and the environment where the launcher runs, then runs the
 * shell on a shared App built from that. launcher_start chooses between a source checkout and an
 * installed folder, resolves the work folder and, for an installed one, tests that it can be used.
 * A problem found there does not stop the start: it travels in work_error, which start_setup
 * returns as its refusal.
 */
#include "gate_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "gate_setup.h"
#include "gate_text.h"

namespace {

bool is_file(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/opt/game/launcher" gives "/opt/game" and "/opt" gives "/", while "/" and a bare "launcher"
// give "", which ends the climb in find_repo.
std::string parent_of(const std::string &p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return p.size() > 1 ? "/" : "";
  return p.substr(0, slash);
}

}  // namespace

EnvReader process_env() {
  return [](const char *name) -> std::optional<std::string> {
    const char *v = getenv(name);
    if (!v || !utf8_valid(v)) return std::nullopt;
    return std::string(v);
  };
}

// ZPK_REPO wins and is taken unchecked. Otherwise the search climbs from the start folder to the
// root and returns the nearest folder that looks like a checkout.
std::optional<std::string> find_repo(const std::string &start, const EnvReader &env) {
  if (auto repo = env("ZPK_REPO")) return repo;
  std::string d = start;
  for (;;) {
    std::string probe = d.empty() ? "." : d;
    // The checkout's own build entry beside its runtime sources.
    if (is_file(path_join(probe, "scripts/build")) && is_dir(path_join(probe, "runtime"))) return d;
    std::string up = parent_of(d);
    if (up.empty() || up == d) break;
    d = up;
  }
  return std::nullopt;
}

StartState launcher_start(const std::string &exe_path, const EnvReader &env) {
  StartState st;
  std::string exe_dir = parent_of(exe_path);
  // The release ships the generator beside the launcher; the compiler is
  // the system's, so the generator alone marks a release folder.
  bool shipped = is_file(path_join(exe_dir.empty() ? "." : exe_dir, "corvgen/corvgen"));
  auto repo = find_repo(exe_dir, env);
  if (repo && !shipped) {
    st.layout.kind = LayoutKind::Checkout;
    st.layout.repo = *repo;
    auto w = env("ZPK_WORK");
    // For a checkout in /src/zpk the default is /src/work/zpk, beside the sources and not among
    // them.
    st.work = w ? *w : path_join(*repo, "../work/zpk");
  } else {
    st.work = exe_dir;
  }
  char buf[PATH_MAX];
  // Fails for a folder that does not exist yet, and the path then stays as it was put together.
  if (realpath(st.work.empty() ? "." : st.work.c_str(), buf)) st.work = buf;

  if (st.layout.kind == LayoutKind::Packaged) {
    // Counted in UTF-16 units, so a character outside the basic plane counts as two; exactly 200
    // still passes.
    size_t units = utf16_units(st.work);
    if (units > 200) {
      st.work_error = "The path of this folder is " + std::to_string(units) +
                      " characters long, and the system stops the build at about 200. Move the Vellmark Zazere "
                      "folder to a shorter path, such as ~/Games/vellrun, and start it again.";
    } else {
      const std::string probe = path_join(st.work, ".write-test");
      // Really creating a file also catches a read-only mount, which permission bits would not
      // show.
      int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        st.work_error =
            "The launcher cannot write to its folder. Move the Vellmark Zazere folder somewhere you can write to, "
            "such as Documents, and start it again.";
      } else {
        close(fd);
        unlink(probe.c_str());
      }
    }
  }
  return st;
}

int launcher_main(const Shell &shell) {
  // A write to a pipe whose reader has gone then fails with an error instead of ending the
  // launcher.
  signal(SIGPIPE, SIG_IGN);
  char exe[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the path is empty and the current folder serves as the start.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string exe_path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  StartState st = launcher_start(exe_path, process_env());
  auto app = std::make_shared<App>(st.work, st.layout, st.work_error);
  int code = shell(app);
  // Closing the launcher ends a running setup and every process it started;
  // a running game is left alone.
  cancel_setup(*app);
  return code;
}
