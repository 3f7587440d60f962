// Arbitrary bytes as the page's JSON lines to the shell without a window:
// every answer it writes is one JSON object line with the call's id, an "ok"
// flag and a value, for any input. Calls that start processes or open the
// player's files (setup, play, opening a path) are left out of the input;
// the others run against a launcher whose work folder is this target's own.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "gate_app.h"
#include "gate_line_shell.h"
#include "gate_text.h"
#include "support/test_tmp.h"

static test_tmp_dir g_tmp("vell-gate-shell-fuzz-");

namespace {

bool acts(const std::string &line) {
  // As the shell reads it: invalid UTF-8 replaced first.
  const nlohmann::json msg = nlohmann::json::parse(utf8_clean(line), nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return false;
  const auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return false;
  const std::string n = cmd->get<std::string>();
  return n == "start_setup" || n == "cancel_setup" || n == "play" || n == "open_path";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty()) abort();
  std::string kept;
  const std::string text(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    if (!acts(line)) kept += line + "\n";
    at = nl + 1;
  }
  int in[2];
  if (pipe(in) != 0) abort();
  const std::string out_path = g_tmp.path + "/answers";
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) abort();
  // The input fits the pipe (libFuzzer's inputs are far below 64 KiB).
  if (kept.size() > 60000 || write(in[1], kept.data(), kept.size()) != ssize_t(kept.size())) {
    close(in[0]);
    close(in[1]);
    close(out);
    return 0;
  }
  close(in[1]);
  auto app = std::make_shared<App>(g_tmp.path, Layout{LayoutKind::Packaged, ""}, std::nullopt);
  line_shell_run(app, in[0], out);
  close(in[0]);
  close(out);
  std::ifstream answers(out_path);
  std::string line;
  while (std::getline(answers, line)) {
    const nlohmann::json a = nlohmann::json::parse(line, nullptr, false);
    if (a.is_discarded() || !a.is_object() || !a.contains("id") || !a.contains("ok") || !a["ok"].is_boolean() ||
        !a.contains("value"))
      abort();
  }
  return 0;
}
