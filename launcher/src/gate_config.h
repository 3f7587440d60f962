// The shell's configuration: everything the window needs to know about this
// program, fixed when the launcher is built and put together once at start,
// before the window exists. Nothing in it is read from a file, and nothing
// changes it afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "gate_assets.h"

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Vellmark Zazere";
  int width = 1040, height = 600;          // logical pixels
  int min_width = 900, min_height = 480;   // no maximum
  bool decorations = false;                // the page draws its own title bar
  bool resizable = true;
};

struct ShellConfig {
  std::string product_name = "vellgate";
  std::string version = "0.3.0";
  std::string identifier = "org.zpkzazere.vellgate";
  std::string package_name = "zpk-zazere-launcher";
  WindowConfig window;
  std::string content_security_policy;
  std::span<const EmbeddedAsset> assets;
};

// Puts the record together; throws when the start page is not among the
// assets or does not decode.
ShellConfig make_shell_config();

inline constexpr size_t CONFIG_STACK_BYTES = 0x800000;

// Runs `job` on a thread of its own with an 8 MiB stack, named `name`, and
// waits for it. False when the thread cannot be made.
bool run_on_large_stack(const char *name, const std::function<void()> &job);

// make_shell_config on that thread. Stops the launcher when the thread
// cannot be made ("unable to create thread with 8MiB stack") or building
// fails (a message on standard error); both exit with code 101.
ShellConfig build_shell_config();
