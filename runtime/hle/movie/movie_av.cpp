// FFmpeg loaded on first use (see movie_av.h).
#include "hle/movie/movie_av.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/rt_log.h"

RT_LOG_DEFINE(mlog, "[movie] ");

movie_av_fns g_movie_av;

// Builds the versioned file name: libavcodec with major 60 gives "libavcodec.so.60".
#define MOVIE_AV_SONAME(name, major) name ".so." AV_STRINGIFY(major)

// The order must match movie_av_lib_index, because the resolver picks handles by that index.
// libavutil comes first since the other three depend on it.
const movie_av_lib g_movie_av_libs[MOVIE_AV_LIBS] = {
    {MOVIE_AV_SONAME("libavutil", LIBAVUTIL_VERSION_MAJOR), "avutil_version", LIBAVUTIL_VERSION_MAJOR},
    {MOVIE_AV_SONAME("libswscale", LIBSWSCALE_VERSION_MAJOR), "swscale_version", LIBSWSCALE_VERSION_MAJOR},
    {MOVIE_AV_SONAME("libavcodec", LIBAVCODEC_VERSION_MAJOR), "avcodec_version", LIBAVCODEC_VERSION_MAJOR},
    {MOVIE_AV_SONAME("libavformat", LIBAVFORMAT_VERSION_MAJOR), "avformat_version", LIBAVFORMAT_VERSION_MAJOR},
};

namespace {

std::once_flag g_once;
bool g_ready = false;
std::string g_error;

// Skips null entries, so it can be called after a failure at any point of the loading.
void close_all(void *(&handles)[MOVIE_AV_LIBS]) {
  for (void *&h : handles)
    if (h) {
      dlclose(h);
      h = nullptr;
    }
}

}  // namespace

bool movie_av_load(const movie_av_lib (&libs)[MOVIE_AV_LIBS], movie_av_fns *out, std::string *error) {
  void *handles[MOVIE_AV_LIBS] = {};
  for (int i = 0; i < MOVIE_AV_LIBS; i++) {
    const movie_av_lib &lib = libs[i];
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL keeps
    // the symbols out of the global scope, so they are reached through dlsym.
    handles[i] = dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL);
    if (!handles[i]) {
      const char *why = dlerror();
      *error = std::string("cannot load ") + lib.soname + ": " + (why ? why : "unknown error");
      close_all(handles);
      return false;
    }
    // A library of another major version has other structure layouts than
    // the headers the callers were compiled with.
    using version_fn = unsigned (*)();
    const auto version = reinterpret_cast<version_fn>(dlsym(handles[i], lib.version_fn));
    if (!version) {
      *error = std::string(lib.soname) + " has no function " + lib.version_fn;
      close_all(handles);
      return false;
    }
    // The version packs major, minor and micro as 16.8.8 bits: 0x3C1F66 is 60.31.102, and the
    // shift leaves 60.
    const unsigned major = version() >> 16;
    if (major != lib.major) {
      *error = std::string(lib.soname) + " is major version " + std::to_string(major) + ", the runtime needs " +
               std::to_string(lib.major);
      close_all(handles);
      return false;
    }
  }
  // Filled locally so that a function missing halfway never leaves a partly filled table with the
  // caller.
  movie_av_fns fns{};
// Expands once per listed function and returns from movie_av_load at the first one missing.
#define MOVIE_AV_RESOLVE(lib, fn)                                                          \
  fns.fn = reinterpret_cast<decltype(fns.fn)>(dlsym(handles[lib], #fn));                  \
  if (!fns.fn) {                                                                           \
    *error = std::string(libs[lib].soname) + " has no function " #fn;                      \
    close_all(handles);                                                                    \
    return false;                                                                          \
  }
  MOVIE_AV_FUNCTIONS(MOVIE_AV_RESOLVE)
#undef MOVIE_AV_RESOLVE
  // The libraries stay loaded for the rest of the process: the table points into them.
  *out = fns;
  return true;
}

bool movie_av_ready() {
  // A refusal is final: the load is not tried again and later callers just get false. Concurrent
  // first callers wait here until the result is stored.
  std::call_once(g_once, [] {
    g_ready = movie_av_load(g_movie_av_libs, &g_movie_av, &g_error);
    if (!g_ready) mlog("FFmpeg is not available, so no movie plays and no Opus audio decodes: %s\n", g_error.c_str());
  });
  return g_ready;
}

// The pointer stays valid because g_error is written only inside the single load.
const char *movie_av_error() { return g_error.c_str(); }
