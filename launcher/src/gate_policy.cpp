/*
 * Checks one JSON message from the page and turns it into a ShellRequest, or into a refusal that
 * says why. The kind is read first, then the fields that this kind uses. Nothing is carried out
 * here: the caller acts on the kind of the result and can send its reply in the form shell_answer
 * builds.
 */
#include "gate_policy.h"

#include "gate_text.h"

namespace {

const char *const COMMANDS[] = {"status",      "set_game_dir", "start_setup",  "cancel_setup",
                                "play",        "set_setting",  "open_path",    "dismiss_crash"};

ShellRequest refuse(std::string why) {
  ShellRequest r;
  r.refusal = std::move(why);
  return r;
}

}  // namespace

bool is_app_address(std::string_view uri) {
  const std::string_view origin = APP_ORIGIN;
  return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin && uri[origin.size()] == '/';
}

ShellRequest parse_shell_request(std::string_view message) {
  nlohmann::json m = nlohmann::json::parse(utf8_clean(message), nullptr, false);
  if (m.is_discarded() || !m.is_object()) return refuse("The request is not a JSON object.");
  auto kind = m.find("kind");
  if (kind == m.end() || !kind->is_string()) return refuse("The request names no kind.");
  const std::string k = kind->get<std::string>();
  // r starts as refused, and its kind is set last, once the fields have passed their checks.
  ShellRequest r;
  if (k == "call") {
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return refuse("The call names no command.");
    r.cmd = cmd->get<std::string>();
    bool known = false;
    for (const char *c : COMMANDS) known = known || r.cmd == c;
    if (!known) return refuse("unknown command " + utf8_clean(r.cmd));
    auto args = m.find("args");
    // The arguments may be of any JSON type, null included; their shape is not checked here.
    r.args = args == m.end() ? nlohmann::json::object() : *args;
    r.kind = ShellRequest::call;
    return r;
  }
  auto op = m.find("op");
  // An op that is missing or not a string becomes empty, which matches no operation and so ends in
  // a refusal.
  const std::string o = op != m.end() && op->is_string() ? op->get<std::string>() : std::string();
  if (k == "window") {
    if (o == "minimize")
      r.op = WindowOp::minimize;
    else if (o == "close")
      r.op = WindowOp::close;
    else if (o == "start_drag")
      r.op = WindowOp::start_drag;
    else if (o == "toggle_maximize")
      r.op = WindowOp::toggle_maximize;
    else
      return refuse("The window operation \"" + utf8_clean(o) + "\" is not allowed.");
    r.kind = ShellRequest::window;
    return r;
  }
  if (k == "dialog") {
    if (o != "open") return refuse("The dialog \"" + utf8_clean(o) + "\" is not allowed.");
    auto title = m.find("title");
    if (title != m.end() && !title->is_string()) return refuse("The dialog's title must be a text.");
    r.title = title == m.end() ? std::string() : title->get<std::string>();
    r.kind = ShellRequest::dialog;
    return r;
  }
  return refuse("The request kind \"" + utf8_clean(k) + "\" is not allowed.");
}

// value_json is inserted as it stands and must already be JSON text.
std::string shell_answer(bool ok, const std::string &value_json) {
  return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + value_json + "}";
}
