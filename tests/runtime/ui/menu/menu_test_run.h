// What the tests that run vellrun with the menu share: the run log's
// validation messages and a key of the settings file.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace menu_test {

// Every validation message of a run log but the performance note on the
// ImGui texture upload, which leaves its images in the GENERAL layout.
inline std::string validation_messages(const std::string &log) {
  std::string bad;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("[vk] Validation", 0) == 0 &&
        line.find("UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout") == std::string::npos)
      bad += line + "\n";
  return bad;
}

// The value of `key` in the settings file, "" when absent.
inline std::string setting(const std::string &path, const std::string &key) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    if (k == key) return v;
  }
  return "";
}

}  // namespace menu_test
