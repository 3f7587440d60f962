// The movie extractor's host side: one open movie file demultiplexed with
// libavformat, the tracks it offers the game, and the sample pump that
// holds the next packet of a selected track. The game's movie::Extractor
// methods (hle_movie_extractor.cpp) are thin wrappers over these functions,
// which touch only host memory.
//
// Every function here runs under the caller's extractor lock; the opening
// skip state below is touched only under that lock too.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct md_store;

enum { MOVIE_EX_TRACKS = 16 };
// The cached duration of a movie whose length is unknown.
constexpr int64_t MOVIE_UNKNOWN_DURATION = 0x1FFFFFFFFFFFFFFF;

struct movie_extractor {
  AVFormatContext *fmt;            // the open file, or null
  int32_t tracks[MOVIE_EX_TRACKS]; // stream indices of the chosen tracks, in stream order
  int32_t ntracks;
  uint64_t selected;               // bit n: the game selected the track of stream n
  AVPacket *pkt;                   // reused for every sample
  uint8_t held;                    // pkt holds the next sample
  uint8_t ended;                   // no further sample
  uint8_t opening;                 // the opening movie: the skip rule applies
  AVIOContext *io;                 // reads of a movie inside a larger file, or null
  struct movie_range *range;       // what `io` reads
};

// Reads `size` bytes at absolute `offset` of the file a movie lies in; the
// count read, or -1.
using movie_pread = int64_t (*)(void *buffer, size_t size, uint64_t offset);

// What the opening skip asks of the rest of the runtime.
struct movie_skip_env {
  uint64_t (*buttons)(void);  // the game's buttons now (bit 0 A, 1 B, 10 Plus)
  uint64_t (*now_us)(void);   // monotonic clock, microseconds
  void (*inject_plus)(void);  // offers the game a Plus press
};

// Opening skip state, process-wide: a skip button was down at the last
// check; seconds of the first press (0: none).
extern uint8_t g_skip_held;
extern double g_skip_pressed_at;

// The host path of a movie the game names: the text after the first ":/"
// (or the whole path) joined to `romfs_dir` with "/". Refused (false, with
// the reason in *why) when that relative path is absolute, has a ".."
// component, or the joined path would not fit `cap` bytes. *relative points
// into `game_path`.
bool movie_path_map(const char *game_path, const char *romfs_dir, char *out, size_t cap, const char **relative,
                    const char **why);

// Frees the packet and closes the file; clears selection, tracks, held,
// ended and opening.
void movie_ex_release(movie_extractor *ex);
// Opens the file at `host_path`, reads its stream information, allocates
// the packet and chooses the tracks: every video stream, and audio streams
// when `with_audio`; at most 16. `relative` decides the opening flag. 0 on
// success, 1 (logged when the file does not open) otherwise. Release first.
int movie_ex_open_file(movie_extractor *ex, const char *host_path, const char *relative, bool with_audio);
// As movie_ex_open_file, for a movie that is the `size` bytes at `offset`
// of a larger file read through `pread` (the game's RomFS image or its
// folder's layout); `relative` names it in the log and decides the opening
// flag.
int movie_ex_open_range(movie_extractor *ex, movie_pread pread, uint64_t offset, uint64_t size, const char *relative,
                        bool with_audio);
// Writes track `index`'s format into the store (emptied first); 1 with no
// file or an index out of range.
int movie_ex_track_format(movie_extractor *ex, int64_t index, md_store *out);
// Selects a chosen track by its index (others are ignored).
void movie_ex_select(movie_extractor *ex, int64_t index);
// Seeks the container to `us` microseconds (the nearest earlier key frame);
// 1 with no file.
int movie_ex_seek(movie_extractor *ex, int64_t us);
// The sample pump: the opening skip step, then reading until a packet of a
// selected stream is held or the file ended.
void movie_ex_fill(movie_extractor *ex, const movie_skip_env *env);
// Drops a held packet.
void movie_ex_advance(movie_extractor *ex);
// After a fill: the held sample's position in the track list; 1 when none is held.
int movie_ex_sample_track(movie_extractor *ex, uint64_t *track);
// After a fill: copies min(sample size, cap) bytes to dst (logged when the
// sample is larger) and says how many; the sample stays held. 1 when none is held.
int movie_ex_read(movie_extractor *ex, uint8_t *dst, uint64_t cap, uint32_t *copied);
// The held sample's size; 1 when none is held.
int movie_ex_sample_size(movie_extractor *ex, uint32_t *size);
// After a fill: the held sample's presentation time (decoding time when it
// has none) in microseconds; 1 when none is held.
int movie_ex_sample_time(movie_extractor *ex, int64_t *us);
// The container's duration in microseconds, or MOVIE_UNKNOWN_DURATION.
int64_t movie_ex_duration(const movie_extractor *ex);

// A video track's "frame-rate": num / den, or 30 when den is 0 or the
// quotient is 0.
int64_t movie_frame_rate(int num, int den);
