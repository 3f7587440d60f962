// Damaged movie files through the extractor and the decoder as the game
// drives them. The first byte picks one of the test movies; the rest is a
// list of changes (three bytes of offset, one byte XORed in) over it, or,
// when the second byte has its top bit set, the whole file. Every track's
// format is read, every packet pumped, and the packets of the first two
// tracks decoded into slots that are taken and released as they come.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hle/movie/movie_decode.h"
#include "hle/movie/movie_extract.h"
#include "hle/movie/movie_store.h"
#include "support/test_tmp.h"

namespace {

const char *const kSeeds[] = {"odd.webm", "yuv444.webm", "h264.mkv", "short.webm", "vp8_opus.webm", "vorbis51.webm"};

std::vector<std::vector<uint8_t>> &seeds() {
  static std::vector<std::vector<uint8_t>> s = [] {
    std::vector<std::vector<uint8_t>> out;
    for (const char *name : kSeeds) {
      FILE *f = fopen((std::string(VELL_MOVIE_DIR) + "/" + name).c_str(), "rb");
      if (!f) abort();
      std::vector<uint8_t> b;
      for (int c; (c = fgetc(f)) != EOF;) b.push_back(uint8_t(c));
      fclose(f);
      out.push_back(b);
    }
    return out;
  }();
  return s;
}

const std::string &file_path() {
  static test_tmp_dir dir("movie_fuzz_");
  static const std::string p = dir.path + "/movie.webm";
  return p;
}

struct decoder {
  movie_decoder d;
  std::vector<std::vector<uint8_t>> mem;
  bool ok = false;
  void configure(const AVCodecParameters *par) {
    movie_dec_init(&d);
    ok = movie_dec_configure(&d, par) == 0;
    if (!ok) return;
    for (uint8_t *&b : d.in) b = mem.emplace_back(d.in_size).data();
    for (uint8_t *&b : d.slot) b = mem.emplace_back(d.slot_size).data();
  }
  void drain() {
    movie_ready r;
    uint32_t left;
    while (movie_dec_acquire_output(&d, &r, &left) == 0) {
      if (r.slot < MOVIE_DEC_SLOTS && d.video && d.slot_len[r.slot]) movie_dec_rgba(&d, r.slot);
      movie_dec_release_output(&d, r.slot);
    }
  }
  void send(const uint8_t *p, uint32_t n, int64_t t, uint32_t flags) {
    uint32_t index, left;
    while (movie_dec_acquire_input(&d, &index, &left)) drain();
    if (n > d.in_size) n = d.in_size;
    if (n) memcpy(d.in[index], p, n);
    movie_dec_send_input(&d, index, 0, int32_t(n), t, flags);
    drain();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> file;
  if (data[1] & 0x80) {
    file.assign(data + 2, data + size);
  } else {
    file = seeds()[data[0] % seeds().size()];
    for (size_t i = 2; i + 4 <= size; i += 4) {
      const size_t at = (size_t(data[i]) << 16 | size_t(data[i + 1]) << 8 | data[i + 2]) % file.size();
      file[at] ^= data[i + 3];
    }
  }
  FILE *f = fopen(file_path().c_str(), "wb");
  if (!f) abort();
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);

  movie_extractor ex{};
  if (movie_ex_open_file(&ex, file_path().c_str(), "movie/opening.webm", true) == 0) {
    md_store *s = md_store_new();
    decoder dec[2];
    for (int t = 0; t < ex.ntracks + 1; t++) {
      if (movie_ex_track_format(&ex, t, s) == 0 && t < 2) dec[t].configure(s->par);
      movie_ex_select(&ex, t);
    }
    std::vector<uint8_t> buf(1 << 16);
    for (int i = 0; i < 2000; i++) {
      movie_ex_fill(&ex, nullptr);
      uint64_t track;
      uint32_t n = 0;
      int64_t t = 0;
      if (movie_ex_sample_track(&ex, &track)) break;
      movie_ex_read(&ex, buf.data(), buf.size(), &n);
      movie_ex_sample_time(&ex, &t);
      movie_ex_advance(&ex);
      if (track < 2 && dec[track].ok) dec[track].send(buf.data(), n, t, 0);
    }
    for (decoder &d : dec)
      if (d.ok) {
        d.send(nullptr, 0, 0, MOVIE_FLAG_EOS);
        movie_dec_destroy(&d.d);
      }
    movie_ex_seek(&ex, 0);
    md_store_free(s);
  }
  movie_ex_release(&ex);
  return 0;
}
