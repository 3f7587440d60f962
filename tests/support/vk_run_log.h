// What a vellrun run's log says of the validation layer, for tests that run
// vellrun as a child with validation on.
#pragma once

#include <string>

namespace testsupport {

// The run's validation summary ("[vk] validation: N distinct messages" and
// one line per message) names no message but the layer's SPIR-V check
// objecting to the Invariant decoration of "invariant gl_Position;" (which
// the compiler and the validator accept) and the performance advice to
// upload into an image in a transfer layout. False without a summary.
inline bool validation_only_known_warnings(const std::string &log) {
  const size_t at = log.find("[vk] validation: ");
  if (at == std::string::npos) return false;
  size_t line = log.find('\n', at);
  while (line != std::string::npos) {
    const size_t next = log.find('\n', line + 1);
    const std::string l = log.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
    if (l.rfind("[vk] validation:      ", 0) != 0) break;
    if (l.find("warning ../src/vulkan/runtime/vk_nir.c") == std::string::npos &&
        l.find("warning UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout") == std::string::npos)
      return false;
    line = next;
  }
  return true;
}

}  // namespace testsupport
