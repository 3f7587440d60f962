// The window's rules without a display: which addresses and requests the
// launcher accepts from its page, the packed page against Brotli's own
// decoder, and the configuration record and the thread it is built on.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "gate_assets.h"
#include "gate_config.h"
#include "gate_policy.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// file must check for that.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Decodes with the brotli program, the reference decoder.
std::string brotli_cli_decode(const EmbeddedAsset &a) {
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/gate-brotli-XXXXXX";
  // EXPECT is used here and below because a fatal ASSERT returns without a value, which a function
  // returning a string cannot do.
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  const std::string packed = dir + "/a.br", plain = dir + "/a";
  {
    // The inner block closes the stream, which flushes the packed bytes to disk before the brotli
    // program reads them.
    std::ofstream out(packed, std::ios::binary);
    out.write(reinterpret_cast<const char *>(a.data), static_cast<std::streamsize>(a.size));
  }
  const std::string cmd = std::string(BROTLI_CLI) + " -d -f -o " + plain + " " + packed;
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  std::string content = read_file(plain);
  std::filesystem::remove_all(dir);
  return content;
}

}  // namespace

// The slash after "app" is part of the match; without it "app.example", "app@evil" and "apps"
// would pass as the launcher's own host. The scheme is compared by case, and an own address inside
// a data: text does not count.
TEST(LauncherShellPolicy, OnlyTheAppsOwnAddressesCount) {
  const struct {
    const char *uri;
    bool app;
  } cases[] = {
      {"vellgate://app/index.html", true},
      {"vellgate://app/assets/app.js?x=1#y", true},
      {"vellgate://app/", true},
      {"vellgate://app", false},
      {"vellgate://app.example/index.html", false},
      {"vellgate://app@evil/index.html", false},
      {"vellgate://apps/index.html", false},
      {"vellgate://other/index.html", false},
      {"VELLGATE://app/index.html", false},
      {"http://app/index.html", false},
      {"data:text/html,<p>vellgate://app/</p>", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(is_app_address(c.uri), c.app) << c.uri;
}

TEST(LauncherShellPolicy, RequestsAreTheEightCommandsTheWindowOperationsAndTheFolderDialog) {
  for (const char *cmd : {"status", "set_game_dir", "start_setup", "cancel_setup", "play", "set_setting", "open_path",
                          "dismiss_crash"}) {
    ShellRequest r = parse_shell_request(std::string("{\"kind\":\"call\",\"cmd\":\"") + cmd + "\",\"args\":{\"a\":1}}");
    EXPECT_EQ(r.kind, ShellRequest::call) << cmd;
    EXPECT_EQ(r.cmd, cmd);
    // The nested braces make an object, {"a":1}, because nlohmann reads a list of pairs that start
    // with a string as keys and values.
    EXPECT_EQ(r.args, nlohmann::json({{"a", 1}}));
  }
  // Arguments go to the command as sent: it answers a wrong type itself.
  ShellRequest odd = parse_shell_request(R"({"kind":"call","cmd":"start_setup","args":[1]})");
  EXPECT_EQ(odd.kind, ShellRequest::call);
  EXPECT_EQ(odd.args, nlohmann::json::array({1}));
  // A call without arguments gets an empty object, so a handler sees the same type as for a call
  // that sends {}.
  EXPECT_EQ(parse_shell_request(R"({"kind":"call","cmd":"status"})").args, nlohmann::json::object());

  const struct {
    const char *op;
    WindowOp want;
  } ops[] = {{"minimize", WindowOp::minimize},
             {"close", WindowOp::close},
             {"start_drag", WindowOp::start_drag},
             {"toggle_maximize", WindowOp::toggle_maximize}};
  for (const auto &o : ops) {
    ShellRequest r = parse_shell_request(std::string("{\"kind\":\"window\",\"op\":\"") + o.op + "\"}");
    EXPECT_EQ(r.kind, ShellRequest::window) << o.op;
    EXPECT_EQ(r.op, o.want) << o.op;
  }
  ShellRequest d = parse_shell_request(R"({"kind":"dialog","op":"open","title":"Folder"})");
  EXPECT_EQ(d.kind, ShellRequest::dialog);
  EXPECT_EQ(d.title, "Folder");
}

// The cases follow the parser from the outside in: the text must be a JSON object, then its kind
// must be a string, then that kind's own fields are judged. Command names are compared by case, so
// "Status" is unknown, and a missing op is reported as an empty name.
TEST(LauncherShellPolicy, EverythingElseIsRefusedWithAReason) {
  const struct {
    const char *message;
    const char *refusal;
  } cases[] = {
      {"", "The request is not a JSON object."},
      {"not json", "The request is not a JSON object."},
      {"[\"call\"]", "The request is not a JSON object."},
      {"{}", "The request names no kind."},
      {R"({"kind":1})", "The request names no kind."},
      {R"({"kind":"call"})", "The call names no command."},
      {R"({"kind":"call","cmd":"Status"})", "unknown command Status"},
      {R"({"kind":"call","cmd":"open_url"})", "unknown command open_url"},
      {R"({"kind":"window","op":"set_title"})", "The window operation \"set_title\" is not allowed."},
      {R"({"kind":"window","op":"set_fullscreen"})", "The window operation \"set_fullscreen\" is not allowed."},
      {R"({"kind":"window"})", "The window operation \"\" is not allowed."},
      {R"({"kind":"dialog","op":"save"})", "The dialog \"save\" is not allowed."},
      {R"({"kind":"dialog","op":"message"})", "The dialog \"message\" is not allowed."},
      {R"({"kind":"dialog","op":"open","title":5})", "The dialog's title must be a text."},
      {R"({"kind":"shell","op":"execute"})", "The request kind \"shell\" is not allowed."},
      {R"({"kind":"event","op":"emit"})", "The request kind \"event\" is not allowed."},
  };
  for (const auto &c : cases) {
    ShellRequest r = parse_shell_request(c.message);
    EXPECT_EQ(r.kind, ShellRequest::refused) << c.message;
    EXPECT_EQ(r.refusal, c.refusal) << c.message;
  }
}

// Three readings of each file must agree: the built file on disk, the brotli program's output and
// asset_content. The count is asserted first because the loop indexes three entries, and their
// order is part of what is checked.
TEST(LauncherShellAssets, EachPackedFileDecodesWithBrotliToThePageAsBuilt) {
  ASSERT_EQ(embedded_assets().size(), 3u);
  const char *expected[] = {"/index.html", "/assets/app.js", "/assets/style.css"};
  for (size_t i = 0; i < 3; i++) {
    // Must stay a reference: the last check in the loop compares addresses, and a copy would never
    // equal the entry that find_asset returns.
    const EmbeddedAsset &a = embedded_assets()[i];
    EXPECT_STREQ(a.path, expected[i]);
    const std::string built = read_file(std::string(LAUNCHER_WEB_DIR) + a.path);
    // read_file gives an empty string for a missing file, so this stops the test before the
    // comparisons run against nothing.
    ASSERT_FALSE(built.empty()) << a.path;
    EXPECT_LT(a.size, built.size()) << a.path << " is stored compressed";
    EXPECT_EQ(a.raw_size, built.size());
    EXPECT_EQ(brotli_cli_decode(a), built) << a.path;
    // The result is an optional, so a failed decode compares unequal here instead of being
    // dereferenced.
    EXPECT_EQ(asset_content(a), built) << a.path;
    EXPECT_EQ(find_asset(a.path), &a);
  }
  EXPECT_STREQ(find_asset("/index.html")->mime, "text/html");
  EXPECT_STREQ(find_asset("/assets/app.js")->mime, "text/javascript");
  EXPECT_STREQ(find_asset("/assets/style.css")->mime, "text/css");
  // Lookup is by exact path: a folder address does not lead to index.html, and csp.txt lies in the
  // web folder but is not packed.
  EXPECT_EQ(find_asset("/"), nullptr);
  EXPECT_EQ(find_asset("/assets/"), nullptr);
  EXPECT_EQ(find_asset("/csp.txt"), nullptr);

  const std::string index = *asset_content(*find_asset("/index.html"));
  EXPECT_NE(index.find("src=\"/assets/app.js\""), std::string::npos);
  EXPECT_NE(index.find("href=\"/assets/style.css\""), std::string::npos);
  // Nothing inline for the policy to allow: the page's only script is a file.
  EXPECT_EQ(index.find("<script>"), std::string::npos);
  // Catches inline handlers such as onclick. The search is broad: a word in the page's text that
  // starts with "on" after a space fails it as well.
  EXPECT_EQ(index.find(" on"), std::string::npos);
  const std::string style = *asset_content(*find_asset("/assets/style.css"));
  // The picture travels inside the style as a data: address, which the policy's img-src has to
  // allow.
  EXPECT_NE(style.find("url(\"data:image/svg+xml;base64,"), std::string::npos);
  EXPECT_EQ(style.find("@ART@"), std::string::npos);
  const std::string script = *asset_content(*find_asset("/assets/app.js"));
  // If the client's text were absent, find would give npos, the largest value, and the check would
  // fail too.
  EXPECT_LT(script.find("const shell ="), script.find("'use strict'")) << "the shell's client comes first";
}

// Each step starts again from a copy of the good entry, so one fault is tried at a time and the
// packed table stays as it was.
TEST(LauncherShellAssets, ADamagedStreamDoesNotDecode) {
  const EmbeddedAsset &good = *find_asset("/assets/style.css");
  std::string bytes(reinterpret_cast<const char *>(good.data), good.size);
  EmbeddedAsset a = good;
  a.size = good.size / 2;  // cut short
  EXPECT_EQ(asset_content(a), std::nullopt);
  a = good;
  a.raw_size = good.raw_size - 1;  // the stream is longer than recorded
  EXPECT_EQ(asset_content(a), std::nullopt);
  a = good;
  a.raw_size = good.raw_size + 1;  // shorter than recorded
  EXPECT_EQ(asset_content(a), std::nullopt);
  // The packed bytes are constant, so the flip is made in the local copy, which must outlive the
  // entry pointing into it. Brotli carries no checksum, so a changed stream may still decode; the
  // test then asks only that the content differs.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  a = good;
  a.data = reinterpret_cast<const uint8_t *>(bytes.data());
  auto damaged = asset_content(a);
  EXPECT_TRUE(!damaged || *damaged != *asset_content(good));
}

TEST(LauncherShellConfig, TheRecordHoldsTheWindowThePolicyAndThePage) {
  ShellConfig c = make_shell_config();
  EXPECT_EQ(c.product_name, "vellgate");
  EXPECT_EQ(c.version, "0.3.0");
  EXPECT_EQ(c.package_name, "zpk-zazere-launcher");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.page, "index.html");
  EXPECT_EQ(c.window.title, "Vellmark Zazere");
  EXPECT_EQ(c.window.width, 1040);
  EXPECT_EQ(c.window.height, 600);
  EXPECT_EQ(c.window.min_width, 900);
  EXPECT_EQ(c.window.min_height, 480);
  EXPECT_FALSE(c.window.decorations);
  EXPECT_TRUE(c.window.resizable);
  // Scripts have no rule of their own and fall back to default-src 'self', so inline script is
  // blocked while inline style is allowed.
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc:");
  // The policy is held twice, in the record and in csp.txt with one newline at its end, so a
  // change to one needs the same change in the other.
  EXPECT_EQ(c.content_security_policy + "\n", read_file(std::string(LAUNCHER_WEB_DIR) + "/csp.txt"));
  EXPECT_EQ(c.assets.size(), 3u);
}

TEST(LauncherShellConfig, TheRecordIsBuiltOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  char name[32] = {};
  pthread_t caller = pthread_self(), runner{};
  // The lambda writes to this test's locals by reference, and they are read right after the call,
  // so run_on_large_stack has to finish the work before it returns.
  ASSERT_TRUE(run_on_large_stack("gate-config", [&] {
    runner = pthread_self();
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so the size is the one in effect, not the one
    // requested. A failing ASSERT here leaves only the lambda; stack then stays 0 and the size
    // check below fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  }));
  EXPECT_FALSE(pthread_equal(caller, runner));
  // 0x800000 is 8 * 1024 * 1024 = 8388608 bytes. A larger stack passes as well.
  EXPECT_GE(stack, size_t{0x800000});
  EXPECT_STREQ(name, "gate-config");
  ShellConfig c = build_shell_config();
  EXPECT_EQ(c.window.title, "Vellmark Zazere");
}
