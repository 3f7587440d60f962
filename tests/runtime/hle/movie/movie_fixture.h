// What the movie tests share: the test movies made at build time from
// FFmpeg's generators (movie_fixtures.sh) with ffprobe's and ffmpeg's
// references beside them, and a player that drives the host extractor and
// decoder the way the game drives its movie::Extractor and movie::Decoder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hle/movie/movie_decode.h"
#include "hle/movie/movie_extract.h"
#include "hle/movie/movie_store.h"

namespace moviet {

inline std::string path(const std::string &name) { return std::string(VELL_MOVIE_DIR) + "/" + name; }

inline std::vector<uint8_t> file_bytes(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  EXPECT_TRUE(f) << p;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// ffprobe's -show_format -show_streams -show_packets -show_data_hash CRC32.
inline nlohmann::json probe(const std::string &movie) {
  std::ifstream f(path(movie + ".json"));
  EXPECT_TRUE(f) << movie;
  return nlohmann::json::parse(f);
}

// An extractor with a movie open, released on destruction.
struct open_movie {
  movie_extractor ex{};
  explicit open_movie(const std::string &movie, bool audio = true, const std::string &relative = "movie/test.webm") {
    EXPECT_EQ(movie_ex_open_file(&ex, path(movie).c_str(), relative.c_str(), audio), 0) << movie;
  }
  ~open_movie() { movie_ex_release(&ex); }
  void select_all() {
    for (int i = 0; i < ex.ntracks; i++) movie_ex_select(&ex, i);
  }
};

// A configured decoder whose buffers are host memory.
struct host_decoder {
  movie_decoder d;
  std::vector<std::vector<uint8_t>> mem;
  host_decoder() { movie_dec_init(&d); }
  ~host_decoder() { movie_dec_destroy(&d); }
  int configure(const AVCodecParameters *par) {
    const int r = movie_dec_configure(&d, par);
    if (r) return r;
    mem.clear();
    for (uint8_t *&b : d.in) {
      mem.emplace_back(d.in_size);
      b = mem.back().data();
    }
    for (uint8_t *&b : d.slot) {
      mem.emplace_back(d.slot_size);
      b = mem.back().data();
    }
    return 0;
  }
};

struct output {
  std::vector<uint8_t> bytes;
  int64_t time;
  uint32_t flags;
};

// Plays one track through a decoder as the game does: acquire an input,
// read the next sample of the track into it, send it with its time, and
// take every ready output (released at once) whenever no input can be had;
// the last input carries the end-of-stream flag.
inline std::vector<output> play_track(const std::string &movie, int track, host_decoder &hd) {
  std::vector<output> out;
  open_movie m(movie);
  md_store *fmt = md_store_new();
  EXPECT_EQ(movie_ex_track_format(&m.ex, track, fmt), 0);
  EXPECT_EQ(hd.configure(fmt->par), 0);
  md_store_free(fmt);
  movie_ex_select(&m.ex, track);
  auto drain = [&] {
    movie_ready r;
    uint32_t left;
    while (movie_dec_acquire_output(&hd.d, &r, &left) == 0) {
      out.push_back({std::vector<uint8_t>(hd.d.slot[r.slot], hd.d.slot[r.slot] + hd.d.slot_len[r.slot]), r.time,
                     r.flags});
      movie_dec_release_output(&hd.d, r.slot);
    }
  };
  for (int guard = 0; guard < 100000; guard++) {
    uint32_t index, left;
    if (movie_dec_acquire_input(&hd.d, &index, &left)) {
      drain();
      continue;
    }
    movie_ex_fill(&m.ex, nullptr);
    uint32_t n = 0;
    int64_t t = 0;
    const bool last = movie_ex_read(&m.ex, hd.d.in[index], hd.d.in_size, &n) != 0;
    if (!last) movie_ex_sample_time(&m.ex, &t);
    movie_ex_advance(&m.ex);
    movie_dec_send_input(&hd.d, index, 0, int32_t(n), t, last ? MOVIE_FLAG_EOS : 0);
    if (last) break;
  }
  drain();
  return out;
}

}  // namespace moviet
