#include "gate_folder.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "gate_lines.h"
#include "gate_proc.h"
#include "gate_steps.h"
#include "gate_text.h"

namespace {

const char *const HINT =
    "Pick the folder that holds your extracted exefs (with main, sdk, subsdk0 and main.npdm) and romfs (with the "
    "folders msg and gfx), right inside it.";

bool is_file(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t le32(const std::string &b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

std::optional<std::string> canonical(const std::string &p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::optional<uint64_t> npdm_program_id(const std::string &b) {
  if (b.size() < 0x74 || b.compare(0, 4, "META") != 0) return std::nullopt;
  uint64_t aci = le32(b, 0x70);
  if (aci + 4 > b.size() || b.compare(aci, 4, "ACI0") != 0) return std::nullopt;
  if (aci + 0x18 > b.size()) return std::nullopt;
  uint64_t id;
  memcpy(&id, b.data() + aci + 0x10, 8);
  return id;
}

std::optional<std::string> resolve_game_dir(const App &app) {
  std::optional<std::string> fallback;
  const std::string extracted = path_join(app.work, "extracted");
  if (is_dir(path_join(extracted, "exefs"))) fallback = extracted;
  if (!app.packaged()) return fallback;
  std::string text;
  // The launcher writes one path there: a file with nothing but blanks, or
  // with a NUL byte (which would cut the path short), is damaged.
  if (read_file(path_join(app.work, "game-folder.txt"), text) && utf8_valid(text)) {
    const std::string_view path = trim_unicode(text);
    if (!path.empty() && path.find('\0') == std::string_view::npos) return std::string(path);
  }
  return fallback;
}

std::optional<std::string> check_game_dir(const std::string &folder) {
  for (const char *name : {"main", "sdk", "subsdk0"})
    if (!is_file(folder + "/exefs/" + name)) return std::string("This folder has no exefs/") + name + ". " + HINT;
  for (const char *name : {"msg", "gfx"})
    if (!is_dir(folder + "/romfs/" + name)) return std::string("This folder has no romfs/") + name + ". " + HINT;
  std::string bytes;
  std::optional<uint64_t> id;
  if (read_file(folder + "/exefs/main.npdm", bytes)) id = npdm_program_id(bytes);
  if (!id) return std::string("exefs/main.npdm is missing or unreadable. Extract the exefs again.");
  if (*id == GAME_PROGRAM_ID) return std::nullopt;
  if (*id == GAME_UPDATE_PROGRAM_ID) return verdict_message("update");
  char hex[32];
  snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(*id));
  return verdict_message("version") + " Its program id is " + hex + ".";
}

namespace {

// Whether a file can be made in `folder` (made and removed again): a
// read-only mount refuses even root, which the permission bits don't show.
bool can_write_in(const std::string &folder) {
  std::string probe = path_join(folder, ".vellgate-write-XXXXXX");
  const int fd = mkstemp(probe.data());
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

std::optional<std::string> apply_packaged(App &app, const std::string &path) {
  // The runtime keeps the game's files beside itself and the choice is
  // written there too: a folder that can't be written is said for what it
  // is, not as a check that failed.
  if (app.work_error) return app.work_error;
  if (!can_write_in(app.work))
    return "The launcher cannot write to its folder " + utf8_clean(app.work) +
           ", so it can't keep the game files there. Move the Vellmark Zazere folder somewhere you can write to, "
           "such as Documents, and start it again.";
  Command cmd = runtime_command(app);
  cmd.args = {"--check", path};
  // The runtime's log names a code file it found missing or damaged; it is
  // kept in memory to be read back after the answer.
  const int log_fd = memfd_create("vellgate-check-log", MFD_CLOEXEC);
  if (log_fd >= 0) cmd.err = Stream{StreamKind::fd, log_fd};
  std::string out;
  ExitStatus st;
  const int failed = proc_capture(cmd, out, st);
  std::string log;
  if (log_fd >= 0) {
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(log_fd, buf, sizeof buf, at)) > 0 && log.size() < (1u << 20); at += n)
      log.append(buf, size_t(n));
    close(log_fd);
  }
  if (failed) return "Could not check that folder: " + sys_error(failed);
  std::optional<std::string> answer = std::string("The game runtime could not check that folder.");
  const std::string text = utf8_clean(out);
  for (auto line : text_lines(text)) {
    ParsedLine p = parse_setup_line(line);
    if (p.kind == ParsedLine::Ignored) continue;
    if (p.kind == ParsedLine::Done)
      answer.reset();
    else if (p.kind == ParsedLine::Failed)
      answer = failure_message(p.word, log);
    break;
  }
  if (answer) return answer;
  std::string err = write_file_atomic(path_join(app.work, "game-folder.txt"), path);
  if (!err.empty()) return err;
  return std::nullopt;
}

std::optional<std::string> apply_checkout(App &app, const std::string &path) {
  if (auto refused = check_game_dir(path)) return refused;
  const std::string link = path_join(app.work, "extracted");
  auto l = canonical(link), p = canonical(path);
  if ((l && p && *l == *p) || (!l && !p)) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(app.work, ec);
  if (ec) return ec.message();
  struct stat st;
  if (lstat(link.c_str(), &st) == 0) {
    // A link is removed itself, never followed; a real folder only when empty.
    int r = S_ISLNK(st.st_mode) ? unlink(link.c_str()) : rmdir(link.c_str());
    if (r != 0) return utf8_clean(link) + " already holds game files. Move that folder away first.";
  }
  std::string target = p ? *p : path;
  if (symlink(target.c_str(), link.c_str()) != 0) return sys_error(errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> apply_game_dir(App &app, const std::string &path) {
  auto answer = app.packaged() ? apply_packaged(app, path) : apply_checkout(app, path);
  *app.folder_note.lock() = answer ? path + " was not used. " + *answer : std::string();
  return answer;
}
