// shader_tool: the shader translator on the command line.
//
//   shader_tool translate FILE    prints the GLSL of a Maxwell fixture program
//                                 (tests/support/maxwell_fixture.h), or the
//                                 translation's failure on standard error
//
// Exit codes: 0 translated, 1 the translation failed, 2 bad use or an
// unreadable fixture.
#include <cstdio>
#include <cstring>
#include <string>

#include "nvn/shader/maxwell.h"
#include "support/maxwell_fixture.h"

int main(int argc, char **argv) {
  if (argc != 3 || strcmp(argv[1], "translate") != 0) {
    fprintf(stderr, "usage: shader_tool translate FILE\n");
    return 2;
  }
  maxwell_fixture f;
  std::string error;
  if (!maxwell_fixture_load(argv[2], f, error)) {
    fprintf(stderr, "shader_tool: %s\n", error.c_str());
    return 2;
  }
  maxwell_result *r = maxwell_fixture_translate(f);
  int code = 0;
  if (r->glsl) {
    fputs(r->glsl, stdout);
  } else {
    fprintf(stderr, "shader_tool: %s: %s\n", argv[2], r->error);
    code = 1;
  }
  maxwell_free(r);
  return code;
}
