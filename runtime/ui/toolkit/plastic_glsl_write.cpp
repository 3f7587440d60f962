// Writes the plastic look's shader texts, as ui/plastic_glsl assembles them,
// into a folder at build time, so that they are compiled to SPIR-V and
// embedded with the other built-in shaders and the overlay's first frame
// runs no compiler:
//   plastic_glsl_write <folder>   ->  plastic.vert, plastic.frag, plastic_bg.frag
#include <cstdio>
#include <string>

#include "ui/toolkit/plastic_glsl.h"

namespace {

bool write_text(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "plastic_glsl_write: cannot create %s\n", path.c_str());
    return false;
  }
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  if (fclose(f) != 0 || !ok) {
    fprintf(stderr, "plastic_glsl_write: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: plastic_glsl_write <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok = write_text(dir + "/plastic.vert", plastic_vert_glsl()) &&
                  write_text(dir + "/plastic.frag", plastic_frag_glsl()) &&
                  write_text(dir + "/plastic_bg.frag", plastic_bg_glsl());
  return ok ? 0 : 1;
}
