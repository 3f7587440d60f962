// The runtime's shipped files (fonts, the icon, the game library's sources,
// the generator): found beside the program, or in the source checkout it
// runs from. The data root's start-up (rt_paths_init) sets where to look.
#pragma once

#include <cstddef>

// The folder of the running program and the working folder the process
// started in ("" when unknown).
void rt_resource_roots(const char *exe_dir, const char *start_dir);

// The first existing path of: `installed_name` beside the program and in
// "../Resources/" from it, then `checkout_path` under the start folder and
// one folder up from the program (either name may be null). False when none
// exists or the path does not fit in `size`.
bool rt_resource(const char *installed_name, const char *checkout_path, char *out, size_t size);
