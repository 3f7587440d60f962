// FFmpeg loaded on first use. Most starts play no movie before the first
// frame, and linking libavformat, libavcodec, libavutil and libswscale pulls
// in well over a hundred shared libraries that every start would map and
// relocate (and that the Vulkan driver's load then searches again). So the
// runtime links none of them: the first caller that needs FFmpeg loads the
// four libraries of the major versions the headers describe and resolves
// every function the runtime calls into one table. The FFmpeg headers still
// give the types and macros.
//
// Callers ask movie_av_ready() at the point where a movie, a decoder or a
// title picture is opened, and fail there as they fail on a file they
// cannot open; only then do they call through the table (movie_av_calls.h
// maps the plain FFmpeg names onto it).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/macros.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <string>

enum movie_av_lib_index { MOVIE_AV_UTIL, MOVIE_AV_SWSCALE, MOVIE_AV_CODEC, MOVIE_AV_FORMAT, MOVIE_AV_LIBS };

// X(library, function): every FFmpeg function the runtime calls.
#define MOVIE_AV_FUNCTIONS(X)                                                                         \
  X(MOVIE_AV_UTIL, av_channel_layout_default) X(MOVIE_AV_UTIL, av_channel_layout_uninit)              \
  X(MOVIE_AV_UTIL, av_frame_alloc) X(MOVIE_AV_UTIL, av_frame_free) X(MOVIE_AV_UTIL, av_frame_move_ref) \
  X(MOVIE_AV_UTIL, av_frame_unref) X(MOVIE_AV_UTIL, av_free) X(MOVIE_AV_UTIL, av_freep)               \
  X(MOVIE_AV_UTIL, av_get_pix_fmt_name) X(MOVIE_AV_UTIL, av_malloc) X(MOVIE_AV_UTIL, av_rescale_q_rnd) \
  X(MOVIE_AV_SWSCALE, sws_freeContext) X(MOVIE_AV_SWSCALE, sws_getCachedContext)                      \
  X(MOVIE_AV_SWSCALE, sws_getContext) X(MOVIE_AV_SWSCALE, sws_isSupportedInput)                       \
  X(MOVIE_AV_SWSCALE, sws_scale)                                                                      \
  X(MOVIE_AV_CODEC, av_new_packet) X(MOVIE_AV_CODEC, av_packet_alloc) X(MOVIE_AV_CODEC, av_packet_free) \
  X(MOVIE_AV_CODEC, av_packet_unref) X(MOVIE_AV_CODEC, avcodec_alloc_context3)                        \
  X(MOVIE_AV_CODEC, avcodec_find_decoder) X(MOVIE_AV_CODEC, avcodec_flush_buffers)                    \
  X(MOVIE_AV_CODEC, avcodec_free_context) X(MOVIE_AV_CODEC, avcodec_open2)                            \
  X(MOVIE_AV_CODEC, avcodec_parameters_to_context) X(MOVIE_AV_CODEC, avcodec_receive_frame)           \
  X(MOVIE_AV_CODEC, avcodec_send_packet)                                                              \
  X(MOVIE_AV_FORMAT, av_find_best_stream) X(MOVIE_AV_FORMAT, av_read_frame)                           \
  X(MOVIE_AV_FORMAT, av_seek_frame) X(MOVIE_AV_FORMAT, avformat_alloc_context)                        \
  X(MOVIE_AV_FORMAT, avformat_close_input) X(MOVIE_AV_FORMAT, avformat_find_stream_info)              \
  X(MOVIE_AV_FORMAT, avformat_free_context) X(MOVIE_AV_FORMAT, avformat_open_input)                   \
  X(MOVIE_AV_FORMAT, avio_alloc_context) X(MOVIE_AV_FORMAT, avio_context_free)

struct movie_av_fns {
#define MOVIE_AV_FIELD(lib, fn) decltype(&::fn) fn;
  MOVIE_AV_FUNCTIONS(MOVIE_AV_FIELD)
#undef MOVIE_AV_FIELD
};

// One library to load: its file name, the function that reports its
// version, and the major version it must report.
struct movie_av_lib {
  const char *soname;
  const char *version_fn;
  unsigned major;
};

// The libraries the headers were built against, in load order.
extern const movie_av_lib g_movie_av_libs[MOVIE_AV_LIBS];

// Loads `libs` and resolves every function into `out`. On a refusal (a
// library that does not load, reports another major version, or lacks a
// function) it closes what it opened, leaves `out` untouched and puts one
// sentence naming the library (and the function) into `error`.
bool movie_av_load(const movie_av_lib (&libs)[MOVIE_AV_LIBS], movie_av_fns *out, std::string *error);

// Loads g_movie_av_libs into g_movie_av once per process (thread-safe; the
// first call logs a refusal). True when the table is usable.
bool movie_av_ready();
// Why movie_av_ready() refused ("" when it did not, or was not asked yet).
const char *movie_av_error();

// Filled by movie_av_ready(); read only after it returned true.
extern movie_av_fns g_movie_av;
