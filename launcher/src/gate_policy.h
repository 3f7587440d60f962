// What the launcher's page may ask of the program. Only the page served from
// the program's own assets may call it, and only for the eight commands and
// the few window operations the page needs; everything else is refused.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The page's origin: a scheme of the launcher's own, answered from the
// assets compiled into the program.
inline constexpr const char *APP_SCHEME = "vellgate";
inline constexpr const char *APP_ORIGIN = "vellgate://app";
inline constexpr const char *APP_START_PAGE = "vellgate://app/index.html";

// One policy for every page of the assets. Scripts fall under default-src:
// only the script files of the assets run, never inline script.
inline constexpr const char *CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc:";

// The name of the script message handler the page posts its requests to.
inline constexpr const char *MESSAGE_HANDLER = "vellgate";

// True for an address inside the launcher's own assets (scheme and host
// exactly the app's, followed by a path).
bool is_app_address(std::string_view uri);

enum class WindowOp { minimize, close, start_drag, toggle_maximize };

struct ShellRequest {
  enum Kind { refused, call, window, dialog } kind = refused;
  std::string cmd;        // call: one of the eight page commands
  nlohmann::json args;    // call: the command's arguments as sent
  WindowOp op{};          // window
  std::string title;      // dialog: the folder dialog's title
  std::string refusal;    // refused: why
};

// Reads one message from the page (a JSON text). Anything but a call of one
// of the eight commands, one of the four window operations or the folder
// dialog comes back refused.
ShellRequest parse_shell_request(std::string_view message);

// The answer to a request as the page's script reads it.
std::string shell_answer(bool ok, const std::string &value_json);
