// The host extractor against ffprobe's view of the same files: the tracks
// it offers and their formats, the duration, and every packet of the
// selected streams in file order with its size, time and contents (CRC32,
// as ffprobe hashes them). Also the path mapping and its refusals, the
// opening skip on a clock the test moves, seeks and files that do not open.
extern "C" {
#include <libavutil/hash.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/hle/services/heaps_capture.h"
#include "runtime/hle/movie/movie_fixture.h"

using moviet::open_movie;

namespace {

// One packet as either side sees it: probe_packets fills it from ffprobe's JSON and pump_all from
// the extractor. The stream is the index within the file, not the extractor's track number, so
// both sides can be compared even when fewer tracks are offered than the file has streams.
struct packet_ref {
  int stream;
  uint32_t size;
  int64_t us;
  std::string hash;
  bool key;
};

// Sizes, microsecond times (rounded as the extractor rounds) and hashes of
// every packet ffprobe lists for the given streams.
std::vector<packet_ref> probe_packets(const nlohmann::json &j, const std::vector<int> &streams) {
  // Packets of all wanted streams go into one list in ffprobe's order, so a later comparison also
  // checks how audio and video are interleaved.
  std::vector<packet_ref> out;
  for (const auto &p : j["packets"]) {
    const int s = p["stream_index"];
    if (std::find(streams.begin(), streams.end(), s) == streams.end()) continue;
    const std::string tb = j["streams"][s]["time_base"];
    // The time base is text such as "1/1000", split at the slash. With it a pts of 33 becomes 33 *
    // 1e6 * 1 / 1000 = 33000 microseconds.
    const int64_t num = std::stoll(tb.substr(0, tb.find('/'))), den = std::stoll(tb.substr(tb.find('/') + 1));
    // The dts stands in where a packet has no pts, so a listed packet needs at least one of the
    // two.
    const int64_t pts = p.contains("pts") ? int64_t(p["pts"]) : int64_t(p["dts"]);
    out.push_back({s, uint32_t(std::stoul(std::string(p["size"]))),
                   int64_t(std::llround(double(pts) * 1e6 * double(num) / double(den))), p["data_hash"],
                   std::string(p["flags"])[0] == 'K'});
  }
  return out;
}

// Hashes with libavutil's own CRC32 and puts the same prefix before the hex digits as ffprobe
// does, so the result compares as plain text with data_hash.
std::string crc32(const uint8_t *data, size_t n) {
  AVHashContext *h = nullptr;
  EXPECT_EQ(av_hash_alloc(&h, "CRC32"), 0);
  av_hash_init(h);
  av_hash_update(h, data, n);
  // Two hex digits for each byte of the largest hash, and one more char for the terminator.
  char hex[2 * AV_HASH_MAX_SIZE + 1];
  av_hash_final_hex(h, reinterpret_cast<uint8_t *>(hex), sizeof hex);
  av_hash_freep(&h);
  return std::string("CRC32:") + hex;
}

// Drains the extractor from where it stands. Each round fills, looks at the held sample and only
// then advances: reading and asking the time leave the sample held, while advancing gives it up,
// so it has to come last. A null env pumps without any skip input.
std::vector<packet_ref> pump_all(movie_extractor *ex, const movie_skip_env *env = nullptr) {
  std::vector<packet_ref> out;
  // A packet over 1 MiB would be cut to the buffer, and its size and hash would then differ from
  // ffprobe's.
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    movie_ex_fill(ex, env);
    uint64_t track;
    // A non-zero answer means no sample is held after the fill, which is how the end of the movie
    // shows here.
    if (movie_ex_sample_track(ex, &track)) break;
    uint32_t n = 0;
    int64_t us = 0;
    EXPECT_EQ(movie_ex_read(ex, buf.data(), buf.size(), &n), 0);
    EXPECT_EQ(movie_ex_sample_time(ex, &us), 0);
    // The track number is turned back into the file's stream index. The key flag is not asked of
    // the extractor, so false is only a filler and expect_same leaves that field out.
    out.push_back({ex->tracks[track], n, us, crc32(buf.data(), n), false});
    movie_ex_advance(ex);
  }
  return out;
}

void expect_same(const std::vector<packet_ref> &got, const std::vector<packet_ref> &want) {
  // Stops before the loop if the counts differ, since got is indexed by want's length. The
  // assertion leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].stream, want[i].stream) << "packet " << i;
    EXPECT_EQ(got[i].size, want[i].size) << "packet " << i;
    EXPECT_EQ(got[i].us, want[i].us) << "packet " << i;
    EXPECT_EQ(got[i].hash, want[i].hash) << "packet " << i;
  }
}

int64_t int_of(const md_store *s, const char *key) {
  // A missing key fails the expectation and still returns a defined value, -1.
  int64_t v = -1;
  EXPECT_TRUE(md_find_int(s, key, &v)) << key;
  return v;
}

std::string str_of(const md_store *s, const char *key) {
  const char *v = nullptr;
  EXPECT_TRUE(md_find_string(s, key, &v)) << key;
  // A std::string must not be built from a null pointer, so a missing key gives an empty string
  // after the failed expectation.
  return v ? v : "";
}

// ---- tracks, formats and packets ----

TEST(MovieExtract, TracksAndFormatsAreFfprobes) {
  // The mimes stand in track order and are read up to ntracks, so a row needs one for each stream
  // of its file, two at the most.
  struct row {
    const char *movie;
    const char *mimes[2];
  } rows[] = {
      {"vp9_vorbis.webm", {"video/x-vnd.on2.vp9", "audio/vorbis"}},
      {"vp8_opus.webm", {"video/x-vnd.on2.vp8", "audio/mp4a-latm"}},
      {"h264.mkv", {"video/avc", nullptr}},
      {"odd.webm", {"video/x-vnd.on2.vp9", nullptr}},
      {"vorbis51.webm", {"audio/vorbis", nullptr}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.movie);
    const nlohmann::json j = moviet::probe(r.movie);
    open_movie m(r.movie);
    // With movie audio on, each stream of these files is offered as a track. The loop below relies
    // on the equal counts when it uses t as an index into ffprobe's streams.
    ASSERT_EQ(m.ex.ntracks, int(j["streams"].size()));
    md_store *s = md_store_new();
    for (int t = 0; t < m.ex.ntracks; t++) {
      const auto &st = j["streams"][t];
      ASSERT_EQ(movie_ex_track_format(&m.ex, t, s), 0);
      EXPECT_EQ(m.ex.tracks[t], int(st["index"]));
      EXPECT_EQ(str_of(s, "mime"), r.mimes[t]);
      if (st["codec_type"] == "video") {
        EXPECT_EQ(int_of(s, "width"), int64_t(st["width"]));
        EXPECT_EQ(int_of(s, "height"), int64_t(st["height"]));
        const std::string fr = st["avg_frame_rate"];
        const int64_t num = std::stoll(fr.substr(0, fr.find('/'))), den = std::stoll(fr.substr(fr.find('/') + 1));
        // Whole-number division drops the fraction, and den must not be zero. Rates such as 0/0
        // are covered by FrameRateOfAVideoTrack instead.
        EXPECT_EQ(int_of(s, "frame-rate"), num / den);
      } else {
        EXPECT_EQ(int_of(s, "sample-rate"), std::stoll(std::string(st["sample_rate"])));
        EXPECT_EQ(int_of(s, "channel-count"), int64_t(st["channels"]));
      }
      // ffprobe gives the duration as text in seconds, so "2.5" would become 2500000 microseconds.
      const int64_t duration = std::llround(std::stod(std::string(j["format"]["duration"])) * 1e6);
      EXPECT_EQ(int_of(s, "durationUs"), duration);
      EXPECT_EQ(movie_ex_duration(&m.ex), duration);
      // The store also carries the codec parameters, which are what a decoder is configured from.
      EXPECT_NE(s->par, nullptr);
    }
    md_store_free(s);
  }
  // 30000/1001 frames a second are reported as 29.
  open_movie m("vp8_opus.webm");
  md_store *s = md_store_new();
  ASSERT_EQ(movie_ex_track_format(&m.ex, 0, s), 0);
  EXPECT_EQ(int_of(s, "frame-rate"), 29);
  md_store_free(s);
}

TEST(MovieExtract, PacketsOfTheSelectedStreamsComeInFileOrderWithTheirBytesAndTimes) {
  for (const char *movie : {"vp9_vorbis.webm", "vp8_opus.webm", "h264.mkv", "vorbis51.webm"}) {
    SCOPED_TRACE(movie);
    const nlohmann::json j = moviet::probe(movie);
    open_movie m(movie);
    m.select_all();
    std::vector<int> all;
    for (int t = 0; t < m.ex.ntracks; t++) all.push_back(m.ex.tracks[t]);
    expect_same(pump_all(&m.ex), probe_packets(j, all));
    EXPECT_TRUE(m.ex.ended);
  }
  // Only the video track selected: the audio packets are passed over.
  const nlohmann::json j = moviet::probe("vp9_vorbis.webm");
  open_movie m("vp9_vorbis.webm");
  // One track is selected by its number, while the expected list is filtered by stream index; both
  // are 0 for the video of this file.
  movie_ex_select(&m.ex, 0);
  expect_same(pump_all(&m.ex), probe_packets(j, {0}));
}

// A movie that is a range of a larger file (a RomFS image) reads as the
// movie file itself: the same packets, bytes and times, seeks included.
std::string g_blob;
int64_t blob_pread(void *out, size_t n, uint64_t at) {
  // Reads at or past the end return 0. Checking this first also keeps the unsigned subtraction on
  // the next line from wrapping. A read of 4096 bytes starting 10 bytes before the end copies and
  // returns 10.
  if (at >= g_blob.size()) return 0;
  n = std::min<size_t>(n, g_blob.size() - at);
  memcpy(out, g_blob.data() + at, n);
  return int64_t(n);
}

TEST(MovieExtract, AMovieInsideALargerFileReadsAsTheFileItself) {
  const std::vector<uint8_t> bytes = moviet::file_bytes(moviet::path("vp9_vorbis.webm"));
  const std::string movie(bytes.begin(), bytes.end());
  ASSERT_FALSE(movie.empty());
  // The filler on both sides makes mistakes visible: a reader that forgets the start offset meets
  // x bytes, and one that runs past the given length meets y bytes. The offset 4099 is odd, so
  // nothing can depend on alignment.
  g_blob = std::string(4099, 'x') + movie + std::string(777, 'y');
  movie_extractor ex{};
  ASSERT_EQ(movie_ex_open_range(&ex, blob_pread, 4099, movie.size(), "movie/in-image.webm", true), 0);
  open_movie whole("vp9_vorbis.webm");
  ASSERT_EQ(ex.ntracks, whole.ex.ntracks);
  for (int i = 0; i < ex.ntracks; i++) {
    movie_ex_select(&ex, i);
    movie_ex_select(&whole.ex, i);
  }
  expect_same(pump_all(&ex), pump_all(&whole.ex));
  // Both extractors have been pumped to their end, so going back to 0 puts them in the same state
  // for the second comparison.
  ASSERT_EQ(movie_ex_seek(&ex, 0), 0);
  ASSERT_EQ(movie_ex_seek(&whole.ex, 0), 0);
  expect_same(pump_all(&ex), pump_all(&whole.ex));
  movie_ex_release(&ex);
  // The release clears the pointer, and the same struct is then used again for an open that must
  // fail.
  EXPECT_EQ(ex.io, nullptr);
  // A range that is not a movie opens nothing and keeps nothing.
  EXPECT_EQ(movie_ex_open_range(&ex, blob_pread, 0, 4099, "movie/junk.webm", true), 1);
  EXPECT_EQ(ex.io, nullptr);
  EXPECT_EQ(ex.fmt, nullptr);
}

TEST(MovieExtract, WithoutMovieAudioOnlyTheVideoTrackIsOffered) {
  const nlohmann::json j = moviet::probe("vp9_vorbis.webm");
  open_movie m("vp9_vorbis.webm", false);
  ASSERT_EQ(m.ex.ntracks, 1);
  md_store *s = md_store_new();
  EXPECT_EQ(movie_ex_track_format(&m.ex, 1, s), 1);
  md_store_free(s);
  m.select_all();
  movie_ex_select(&m.ex, 1);  // no such track: ignored
  expect_same(pump_all(&m.ex), probe_packets(j, {0}));
}

TEST(MovieExtract, BeforeAnySelectionTheFirstPumpReadsToTheEnd) {
  open_movie m("vp9_vorbis.webm");
  // With no track selected no packet is wanted, so this single call passes over the whole file. It
  // ends with nothing held, and the queries below answer 1.
  movie_ex_fill(&m.ex, nullptr);
  EXPECT_TRUE(m.ex.ended);
  EXPECT_FALSE(m.ex.held);
  uint64_t track;
  int64_t us;
  uint32_t n;
  uint8_t b[4];
  EXPECT_EQ(movie_ex_sample_track(&m.ex, &track), 1);
  EXPECT_EQ(movie_ex_sample_time(&m.ex, &us), 1);
  EXPECT_EQ(movie_ex_read(&m.ex, b, sizeof b, &n), 1);
}

TEST(MovieExtract, ASeekAfterTheEndReadsOnFromTheSoughtPosition) {
  const nlohmann::json j = moviet::probe("vp9_vorbis.webm");
  const std::vector<packet_ref> video = probe_packets(j, {0});
  open_movie m("vp9_vorbis.webm");
  movie_ex_select(&m.ex, 0);
  // The packets are not needed here; the pump only brings the extractor to its end.
  pump_all(&m.ex);
  ASSERT_TRUE(m.ex.ended);
  ASSERT_EQ(movie_ex_seek(&m.ex, 0), 0);
  EXPECT_FALSE(m.ex.ended);
  expect_same(pump_all(&m.ex), video);

  // Into the middle: reading resumes at the last key frame at or before it.
  ASSERT_EQ(movie_ex_seek(&m.ex, 1200000), 0);
  const std::vector<packet_ref> rest = pump_all(&m.ex);
  ASSERT_FALSE(rest.empty());
  // Finds the packet where reading resumed by matching its time in ffprobe's list of the video
  // stream.
  size_t at = 0;
  while (at < video.size() && video[at].us != rest[0].us) at++;
  ASSERT_LT(at, video.size());
  EXPECT_TRUE(video[at].key);
  EXPECT_LE(rest[0].us, 1200000);
  // 33334 microseconds is one frame at 30 frames a second, rounded up. Fifteen of them are 500010,
  // so the first packet must lie after 699990.
  EXPECT_GT(rest[0].us, 1200000 - 15 * 33334) << "no further back than the key frame interval";
  // Everything from that packet to the end must follow, so a packet dropped or repeated after the
  // seek is noticed.
  expect_same(rest, std::vector<packet_ref>(video.begin() + long(at), video.end()));
}

TEST(MovieExtract, ASampleLargerThanTheBufferIsCutAndStaysHeld) {
  const nlohmann::json j = moviet::probe("vp9_vorbis.webm");
  const packet_ref first = probe_packets(j, {0})[0];
  open_movie m("vp9_vorbis.webm");
  movie_ex_select(&m.ex, 0);
  movie_ex_fill(&m.ex, nullptr);
  std::vector<uint8_t> small(100);
  uint32_t n = 0;
  stderr_capture cap;
  ASSERT_EQ(movie_ex_read(&m.ex, small.data(), small.size(), &n), 0);
  const std::string log = cap.stop();
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(count_of(log, "[movie] packet " + std::to_string(first.size) + " > buffer 100\n"), 1) << log;
  std::vector<uint8_t> whole(first.size);
  // No advance lies between the two reads, so this one sees the same packet again, now in full and
  // from its first byte.
  ASSERT_EQ(movie_ex_read(&m.ex, whole.data(), whole.size(), &n), 0);
  EXPECT_EQ(n, first.size);
  EXPECT_EQ(crc32(whole.data(), n), first.hash);
  EXPECT_EQ(memcmp(small.data(), whole.data(), 100), 0);
}

TEST(MovieExtract, WithoutAFileEveryQueryAnswersItsFailure) {
  movie_extractor ex{};
  stderr_capture cap;
  EXPECT_EQ(movie_ex_open_file(&ex, moviet::path("missing.webm").c_str(), "missing.webm", true), 1);
  // Not a movie at all.
  EXPECT_EQ(movie_ex_open_file(&ex, moviet::path("vp9_vorbis.webm.json").c_str(), "x", true), 1);
  const std::string log = cap.stop();
  EXPECT_EQ(count_of(log, "[movie] cannot open " + moviet::path("missing.webm") + "\n"), 1) << log;
  // Both failed opens are logged, while the count above matches only the one with the missing
  // file's path.
  EXPECT_EQ(count_of(log, "[movie] cannot open "), 2) << log;
  EXPECT_EQ(ex.fmt, nullptr);
  EXPECT_EQ(ex.pkt, nullptr);
  md_store *s = md_store_new();
  // Something has to be in the store beforehand, or its being empty afterwards would prove
  // nothing.
  md_set_int(s, "stale", 1);
  EXPECT_EQ(movie_ex_track_format(&ex, 0, s), 1);
  EXPECT_EQ(s->count, 0) << "the store is emptied even when the format fails";
  md_store_free(s);
  EXPECT_EQ(movie_ex_seek(&ex, 0), 1);
  // Pumping with no file open must not wait for a sample; it marks the extractor as ended.
  movie_ex_fill(&ex, nullptr);
  EXPECT_TRUE(ex.ended);
  int64_t us;
  EXPECT_EQ(movie_ex_sample_time(&ex, &us), 1);
  EXPECT_EQ(movie_ex_duration(&ex), MOVIE_UNKNOWN_DURATION);
}

TEST(MovieExtract, TrackFormatOutOfRangeLeavesTheStoreEmpty) {
  open_movie m("vp9_vorbis.webm");
  md_store *s = md_store_new();
  ASSERT_EQ(movie_ex_track_format(&m.ex, 0, s), 0);
  ASSERT_GT(s->count, 0);
  // Two tracks are offered, so 2 is the first number past the end. The last value has its low 32
  // bits all zero: cut to an int before the range check, it would pass for track 0.
  for (int64_t bad : {int64_t{2}, int64_t{-1}, int64_t{1} << 40}) {
    EXPECT_EQ(movie_ex_track_format(&m.ex, bad, s), 1);
    EXPECT_EQ(s->count, 0);
    EXPECT_EQ(s->par, nullptr);
  }
  md_store_free(s);
}

TEST(MovieExtract, FrameRateOfAVideoTrack) {
  // The quotient is cut to a whole number, so 24000/1001 gives 23. A zero denominator gives 30,
  // and so does 1/2, whose quotient is cut to 0.
  struct row {
    int num, den;
    int64_t want;
  } rows[] = {{0, 0, 30}, {30000, 1001, 29}, {30, 1, 30}, {25, 1, 25}, {1, 2, 30}, {60, 0, 30}, {24000, 1001, 23}};
  for (const row &r : rows) EXPECT_EQ(movie_frame_rate(r.num, r.den), r.want) << r.num << "/" << r.den;
}

// ---- paths ----

TEST(MoviePath, TheGamesPathIsMappedIntoTheRomfsFolderOrRefused) {
  const std::string dir = "/games/g/romfs";
  // Only the first ":/" ends the device prefix, so "data:/a:/b.webm" keeps its second one. Two
  // dots are refused as a whole path component but not inside a name, and what remains after the
  // prefix must not start with a slash.
  struct row {
    std::string game;
    const char *host;  // null: refused
    const char *relative;
  } rows[] = {
      {"rom:/movie/opening.webm", "/games/g/romfs/movie/opening.webm", "movie/opening.webm"},
      {"movie/intro.webm", "/games/g/romfs/movie/intro.webm", "movie/intro.webm"},
      {"data:/a:/b.webm", "/games/g/romfs/a:/b.webm", "a:/b.webm"},
      {"rom:/movie/a..b.webm", "/games/g/romfs/movie/a..b.webm", "movie/a..b.webm"},
      {"rom:/../../etc/passwd", nullptr, "../../etc/passwd"},
      {"rom:/movie/../../x.webm", nullptr, "movie/../../x.webm"},
      {"rom:/movie/..", nullptr, "movie/.."},
      {"..", nullptr, ".."},
      {"rom://etc/passwd", nullptr, "/etc/passwd"},
      {"/etc/passwd", nullptr, "/etc/passwd"},
  };
  for (const row &r : rows) {
    char out[1024];
    const char *rel = nullptr, *why = nullptr;
    const bool ok = movie_path_map(r.game.c_str(), dir.c_str(), out, sizeof out, &rel, &why);
    EXPECT_EQ(ok, r.host != nullptr) << r.game;
    // The relative part is handed back for refused paths as well.
    EXPECT_STREQ(rel, r.relative) << r.game;
    if (r.host)
      EXPECT_STREQ(out, r.host) << r.game;
    else
      EXPECT_NE(why, nullptr) << r.game;
  }
  // 1023 characters fit the 1024-byte path; one more would open a shorter name.
  char out[1024];
  const char *why = nullptr;
  // The folder has 14 characters, and the slash after it takes one more, leaving 1008 for the
  // name: 14 + 1 + 1008 = 1023, plus the terminator.
  const std::string fits = "rom:/" + std::string(1023 - dir.size() - 1, 'a');
  EXPECT_TRUE(movie_path_map(fits.c_str(), dir.c_str(), out, sizeof out, nullptr, &why));
  EXPECT_EQ(strlen(out), 1023u);
  EXPECT_FALSE(movie_path_map((fits + "b").c_str(), dir.c_str(), out, sizeof out, nullptr, &why));
  EXPECT_STREQ(why, "a path too long to open");
  // A refusal leaves an empty string, not a path that was cut off.
  EXPECT_STREQ(out, "");
}

// ---- the opening skip ----

struct fake_env {
  // The values are function statics, so the lambdas in env() reach them without capturing anything
  // and a test can change them between pumps.
  static uint64_t &buttons() {
    static uint64_t b = 0;
    return b;
  }
  static uint64_t &now() {
    static uint64_t t = 0;
    return t;
  }
  static int &plus() {
    static int n = 0;
    return n;
  }
  static movie_skip_env env() {
    // In order: the buttons held as a bit mask, the clock in microseconds, and the call that
    // injects a Plus press, which is only counted here.
    return {[] { return buttons(); }, [] { return now(); }, [] { plus()++; }};
  }
};

struct OpeningSkip : testing::Test {
  // The skip state lives in globals that outlast an extractor, so a press left by one test or row
  // would carry into the next without this reset. The clock starts well above 0, the value the
  // press time has when no press is pending.
  void SetUp() override {
    fake_env::buttons() = 0;
    fake_env::now() = 5000000;
    fake_env::plus() = 0;
    g_skip_held = 0;
    g_skip_pressed_at = 0;
  }
  movie_skip_env env = fake_env::env();
  // One pump per step, each consuming the sample.
  int64_t step(movie_extractor *ex) {
    movie_ex_fill(ex, &env);
    // Set to -1 beforehand so that a pump without a sample can be told from one at time 0.
    int64_t us = -1;
    movie_ex_sample_time(ex, &us);
    movie_ex_advance(ex);
    return us;
  }
};

TEST_F(OpeningSkip, HoldingABOrPlusCountsOnceAndHalfASecondLaterTheMovieJumpsToItsEnd) {
  // Bits 0, 1 and 10 are A, B and Plus. Plus alone is already the button the game looks for, so
  // nothing is injected; with A held as well, one injection is expected.
  struct row {
    uint64_t buttons;
    int injections;
  } rows[] = {{1u << 0, 1}, {1u << 1, 1}, {1u << 10, 0}, {(1u << 0) | (1u << 10), 1}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.buttons);
    SetUp();
    open_movie m("vp9_vorbis.webm", true, "movie/opening.webm");
    ASSERT_TRUE(m.ex.opening);
    movie_ex_select(&m.ex, 0);
    // One pump with no button down comes first, so the press below is a change from released to
    // held.
    step(&m.ex);
    stderr_capture cap;
    fake_env::buttons() = r.buttons;
    for (int i = 0; i < 10; i++) {
      step(&m.ex);
      fake_env::now() += 50000;  // held for 0.5 s in all
    }
    EXPECT_TRUE(m.ex.opening) << "exactly 0.5 s is not past the press";
    // The press was seen at 5000000 and the loop left the clock at 5500000, so the next pump runs
    // 500001 microseconds after the press.
    fake_env::now() += 1;
    // The pump that makes the jump also fetches the sample at the new position, so this is already
    // the time after the seek.
    const int64_t after = step(&m.ex);
    const std::string log = cap.stop();
    // The button stayed down over eleven pumps, yet the press is logged once.
    EXPECT_EQ(count_of(log, "[movie] opening: A/B/+ -> Plus (skip)\n"), 1) << log;
    EXPECT_EQ(fake_env::plus(), r.injections);
    EXPECT_EQ(count_of(log, "[movie] opening: still playing -> seek to the end\n"), 1) << log;
    EXPECT_FALSE(m.ex.opening);
    EXPECT_EQ(g_skip_pressed_at, 0);
    // At the last key frame before the movie's last half second.
    const int64_t tail = movie_ex_duration(&m.ex) - 500000;
    EXPECT_GT(after, tail - 15 * 33334);
    EXPECT_LE(after, tail);
  }
}

TEST_F(OpeningSkip, ReleasedAndPressedAgainIsASecondPress) {
  open_movie m("vp9_vorbis.webm", true, "movie/opening.webm");
  movie_ex_select(&m.ex, 0);
  stderr_capture cap;
  // A, nothing, B. The pump with no button down is what lets the second press count. The clock
  // stands still meanwhile, so no jump can come between.
  for (uint64_t b : {1u, 0u, 2u}) {
    fake_env::buttons() = b;
    step(&m.ex);
  }
  EXPECT_EQ(count_of(cap.stop(), "A/B/+ -> Plus (skip)"), 2);
  EXPECT_EQ(fake_env::plus(), 2);
}

TEST_F(OpeningSkip, AnOpeningOfASecondOrLessIsNeverCutShort) {
  open_movie m("short.webm", true, "movie/opening.webm");
  ASSERT_LE(movie_ex_duration(&m.ex), 1000000);
  movie_ex_select(&m.ex, 0);
  fake_env::buttons() = 1;
  int64_t last = -1;
  stderr_capture cap;
  // Twenty pumps at 0.1 s each take the clock 2 s on with A held throughout, far beyond the half
  // second after which a longer opening would jump.
  for (int i = 0; i < 20; i++) {
    const int64_t t = step(&m.ex);
    // Pumps after the last packet give -1 and are left out of the check.
    if (t >= 0) EXPECT_GT(t, last) << "no jump";
    last = t;
    fake_env::now() += 100000;
  }
  EXPECT_EQ(count_of(cap.stop(), "seek to the end"), 0);
  EXPECT_TRUE(m.ex.opening) << "set until the file is closed";
}

TEST_F(OpeningSkip, OnlyTheOpeningMovieListens) {
  // The relative path has to match in full: another name, a missing folder or another extension
  // does not make a movie the opening.
  for (const char *rel : {"movie/intro.webm", "opening.webm", "movie/opening.mkv"}) {
    open_movie m("vp9_vorbis.webm", true, rel);
    EXPECT_FALSE(m.ex.opening) << rel;
  }
  open_movie m("vp9_vorbis.webm", true, "movie/intro.webm");
  movie_ex_select(&m.ex, 0);
  fake_env::buttons() = 1;
  stderr_capture cap;
  // A stays down while the clock moves 2 s, enough for both the press and the jump to show if this
  // movie listened.
  for (int i = 0; i < 5; i++) step(&m.ex), fake_env::now() += 400000;
  EXPECT_EQ(cap.stop(), "");
  EXPECT_EQ(fake_env::plus(), 0);
}

}  // namespace
