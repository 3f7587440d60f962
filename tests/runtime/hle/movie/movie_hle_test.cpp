// The movie library as the game reaches it: movie::MediaData and
// movie::Buffer through their HLE entries, Extractor and Decoder objects in
// guest memory whose virtual calls go through real dispatch into the
// method tables, the game's events signalled and cleared through its own
// nn::os functions (stood in for by recorders at fake guest addresses), the
// frames handed to a texture, the registry's limit, the buffer pool and the
// reboot. The neighbours the movie code calls (the pacer, the scripted
// input, the game's buttons, the renderer's uploads) are recorders here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpu.h"
#include "core/loader/gamelib_tables.h"
#include "hle/movie/hle_movie.h"
#include "hle/movie/hle_movie_reset.h"
#include "hle/movie/movie_decode.h"
#include "hle/movie/movie_extract.h"
#include "hle/movie/movie_store.h"
#include "core/loader/hle_heap.h"
#include "hle/fs/hle_fs_romfs.h"
#include "core/loader/hle_registry.h"
#include "platform/plat_mem.h"
#include "core/loader/rt_dispatch.h"
#include "core/frames/rt_hitch.h"
#include "core/boot/rt_romfs.h"
#include "runtime/hle/services/heaps_capture.h"
#include "runtime/hle/movie/movie_fixture.h"
#include "core/data/settings.h"
#include "setup/romfs_layout.h"
#include "support/test_tmp.h"
#include "support/own_process.h"

// Left incomplete on purpose of use: the tests pass its pointers around and compare them but never
// look inside, which is why the output buffer test can hand over the made-up address 0x5151.
struct texture_host;

// ---- what the movie code calls outside itself ----
namespace {
// Must stay above g_romfs. Globals of one file are built from top to bottom, and g_romfs reads
// g_tmp.path while it is built.
test_tmp_dir g_tmp("movie_hle_");
std::string g_romfs = g_tmp.path + "/romfs";
std::vector<std::string> g_input_events, g_hitches;
uint64_t g_buttons = 0;
// One recorded texture upload. For NV12, uv is the byte offset of the chroma plane and stride
// serves both planes; for RGBA, stride holds the pitch in bytes and uv is 0. The pixels are
// copied, so a test can still compare them after the source memory has been reused.
struct upload {
  bool nv12;
  texture_host *texture;
  std::vector<uint8_t> bytes;
  uint32_t w, h, stride, uv;
};
std::vector<upload> g_uploads;
// What the NV12 recorder answers. False stands for a texture that does not take NV12, and the
// movie code is then expected to upload the same frame again as RGBA.
bool g_nv12_takes = true;
// Nothing is stored at these two addresses. loader_find_symbol hands them out as the game's event
// functions and vcall routes them to the recorders, so both places must use the same constants.
constexpr uint64_t kSignalAddr = 0x7000200000ull, kClearAddr = 0x7000200100ull;
std::vector<std::pair<char, uint64_t>> g_event_calls;  // 'S' or 'C', event address
}  // namespace

// The bool exists so that its initialiser runs before main, which puts the hook in place before
// the first test.
static const bool g_hitch_hook_set = [] {
  g_hitch_hook = [](const char *reason) { g_hitches.push_back(reason); };
  return true;
}();
void input_event(const char *path) { g_input_events.push_back(path); }
uint64_t input_buttons_now(void) { return g_buttons; }
int32_t g_inject_plus = 0;
// The texture code's uploads, hooked as the start-up hooks the real ones.
static const bool g_upload_hooks_set = [] {
  g_movie_upload_nv12_hook = [](texture_host *t, const void *bytes, uint32_t w, uint32_t h, uint32_t stride,
                                uint32_t uv) {
    const uint8_t *data = static_cast<const uint8_t *>(bytes);
    // The copy covers uv bytes of luma, padding included, then h / 2 rows of interleaved chroma at
    // the same stride. For the 96x64 test movie that is 6144 + 96 * 32 = 9216 bytes, the full size
    // of a decoded frame.
    g_uploads.push_back({true, t, std::vector<uint8_t>(data, data + size_t(stride) * (h / 2) + uv), w, h, stride, uv});
    return g_nv12_takes;
  };
  g_movie_upload_rgba_hook = [](texture_host *t, const void *rgba, uint32_t w, uint32_t h, uint32_t pitch) {
    const uint8_t *pixels = static_cast<const uint8_t *>(rgba);
    g_uploads.push_back({false, t, std::vector<uint8_t>(pixels, pixels + size_t(pitch) * h), w, h, pitch, 0});
  };
  return true;
}();
// Just the two event functions resolve. Any other name gives 0, the answer for a symbol that is
// not there.
uint64_t loader_find_symbol(const char *name) {
  if (!strcmp(name, "_ZN2nn2os11SignalEventEPNS0_9EventTypeE")) return kSignalAddr;
  if (!strcmp(name, "_ZN2nn2os10ClearEventEPNS0_9EventTypeE")) return kClearAddr;
  return 0;
}
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }

namespace {

// The game's event functions clobber the argument registers, as calls may.
void fake_event(guest_context *ctx, char kind) {
  // The event address must be recorded first, because the loop below overwrites x0 along with the
  // other argument registers.
  g_event_calls.push_back({kind, ctx->x[0]});
  // Register i becomes 0xBAD0 + i. If the movie code did not save its caller's registers around an
  // event call, the release test would find 0xBAD1 in x1 in place of the slot it passed.
  for (int i = 0; i < 8; i++) ctx->x[i] = 0xBAD0 + uint64_t(i);
}
void fake_signal(guest_context *ctx) { fake_event(ctx, 'S'); }
void fake_clear(guest_context *ctx) { fake_event(ctx, 'C'); }

// Guest memory for objects and buffers: a bump allocator in a part of the
// reserved range nothing else here uses.
uint8_t *gmem(size_t n) {
  // The position is static and nothing is given back, so blocks stay valid and distinct for the
  // whole process, across tests as well. The hle_heap_reset in TearDown does not rewind it.
  static uint64_t next = GUEST_HEAP_BASE + 0x20000000;
  EXPECT_TRUE(g_guest_reserved);
  // Rounds up to a multiple of 64: after a 4-byte block at offset 0, next is 4 and the following
  // block starts at 64.
  next = (next + 63) & ~uint64_t{63};
  uint8_t *p = static_cast<uint8_t *>(guest_ptr(next));
  next += n;
  // Tests rely on the zero fill, for example for an object whose constructor never ran and whose
  // first word must read as null.
  memset(p, 0, n);
  return p;
}
// Takes the host pointer's value as the guest address. This holds because guest memory is mapped
// where host and guest addresses are equal, so a pointer from gmem can be used on both sides
// without translation.
uint64_t ga(const void *p) { return reinterpret_cast<uint64_t>(p); }
uint64_t gstr(const std::string &s) {
  uint8_t *p = gmem(s.size() + 1);
  memcpy(p, s.c_str(), s.size() + 1);
  return ga(p);
}

guest_context g_last;  // the context of the last call, for register checks

// Calls an entry's implementation directly, without dispatch. The arguments fill x0 upwards, so
// for a member function the object must come first in args. The result is whatever x0 holds
// afterwards, which means nothing for entries that return no value. An unknown name fails the
// expectation and skips the call.
uint64_t hle(const char *name, std::vector<uint64_t> args) {
  guest_fn fn = hle_lookup_impl(name);
  EXPECT_NE(fn, nullptr) << name;
  guest_context ctx{};
  for (size_t i = 0; i < args.size(); i++) ctx.x[i] = args[i];
  if (fn) fn(&ctx);
  g_last = ctx;
  return ctx.x[0];
}

// A virtual call: through the object's method table and real dispatch.
uint64_t vcall(uint64_t object, int slot, std::vector<uint64_t> args = {}) {
  // Runs once, on the first virtual call and before its dispatch, so that a method which signals
  // or clears an event lands in the recorders.
  static bool routed = [] {
    hle_override(kSignalAddr, fake_signal, nullptr);
    hle_override(kClearAddr, fake_clear, nullptr);
    return true;
  }();
  (void)routed;
  guest_context ctx{};
  ctx.x[0] = object;
  // The object already sits in x0, so args[0] goes to x1. This differs from hle, where the caller
  // lists the object itself.
  for (size_t i = 0; i < args.size(); i++) ctx.x[1 + i] = args[i];
  // A recognisable return address. The log line for unused slots prints it, and
  // UnusedSlotsLogAndAnswerZero looks for lr=7000000400.
  ctx.x[30] = 0x7000000400;
  // The object's first word is the address of its method table, and entry number slot in that
  // table is the code address to run. The object must have been through its constructor, since
  // zeroed memory has no table to follow.
  const uint64_t table = static_cast<uint64_t *>(guest_ptr(object))[0];
  ctx.pc = static_cast<uint64_t *>(guest_ptr(table))[slot];
  rt_dispatch(&ctx);
  g_last = ctx;
  return ctx.x[0];
}

// Mangled names as the registry lists them. They also give the argument lists: the extractor's
// constructor takes one enum, the decoder's takes three enums and an int, which is why new_decoder
// passes four zeros after the object.
const char kMdCtor[] = "_ZN5movie9MediaDataC1Ev";
const char kExCtor[] = "_ZN5movie9ExtractorC1ENS_13ContainerTypeE";
const char kDecCtor[] = "_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi";

uint64_t new_media_data() {
  uint8_t *o = gmem(16);
  hle(kMdCtor, {ga(o)});
  return ga(o);
}
// The object is given a method table even when the registry has no place left for it. A caller
// that cares must check record_of, since the returned address is never 0.
uint64_t new_extractor() {
  uint8_t *o = gmem(64);
  hle(kExCtor, {ga(o), 0});
  return ga(o);
}
uint64_t new_decoder() {
  uint8_t *o = gmem(64);
  hle(kDecCtor, {ga(o), 0, 0, 0, 0});
  return ga(o);
}
// The host record behind a guest object, or null when the object was refused or has been
// destroyed. It is host memory, so tests can read the decoder's buffers through it.
void *record_of(uint64_t object) { return movie_record(object); }
movie_buffer *new_buffer() { return reinterpret_cast<movie_buffer *>(gmem(sizeof(movie_buffer))); }

// Indices into the extractor's method table, as vcall uses them. Slot 1 is a second destructor
// entry. A wrong number here does not fail to compile; it calls another method.
enum ExSlot { EX_DTOR = 0, EX_PATH = 2, EX_COUNT = 4, EX_FORMAT = 5, EX_SELECT = 6, EX_SEEK = 8, EX_TRACK = 9,
              EX_READ = 10, EX_ADVANCE = 11, EX_TIME = 12, EX_DURATION = 14, EX_SOURCE = 15 };
// The same for the decoder. The two format slots take the media data in different places: slot 4
// as the first argument after the object, slot 18 as the second.
enum DecSlot { DEC_DTOR = 0, DEC_CONFIGURE = 2, DEC_EVENTS = 3, DEC_FORMAT = 4, DEC_START = 5, DEC_STOP = 6,
               DEC_ACQ_IN = 9, DEC_IN_BUF = 10, DEC_SEND = 11, DEC_ACQ_OUT = 12, DEC_OUT_BUF = 13, DEC_COUNTS = 14,
               DEC_RELEASE = 15, DEC_FORMAT2 = 18 };

struct MovieHle : testing::Test {
  static void SetUpTestSuite() {
    // A game RomFS folder (msg and gfx make it one), as the service serves it.
    std::filesystem::create_directories(g_romfs + "/movie");
    std::filesystem::create_directories(g_romfs + "/msg");
    std::filesystem::create_directories(g_romfs + "/gfx");
    std::ofstream(g_romfs + "/msg/hello.txt") << "hello";
    std::ofstream(g_romfs + "/gfx/pic.bin") << std::string(3000, 'p');
    // A later round of the suite finds them from the first.
    const auto again = std::filesystem::copy_options::overwrite_existing;
    // The same movie is stored under two names. Any difference in how opening.webm and intro.webm
    // are treated therefore comes from the path and not from the contents.
    std::filesystem::copy_file(moviet::path("vp9_vorbis.webm"), g_romfs + "/movie/opening.webm", again);
    std::filesystem::copy_file(moviet::path("vp9_vorbis.webm"), g_romfs + "/movie/intro.webm", again);
    rt_romfs_dir_set(g_romfs.c_str());
  }
  static void TearDownTestSuite() { fs_romfs_reset(); }
  // The recorders and settings are globals shared by all tests, so each test starts by putting
  // them back. Without this, the audio setting that one test turns off would change the track
  // counts in the next.
  void SetUp() override {
    g_settings.movie_audio = 1;
    g_input_events.clear();
    g_hitches.clear();
    g_uploads.clear();
    g_event_calls.clear();
    g_buttons = 0;
    g_inject_plus = 0;
    g_nv12_takes = true;
  }
  // Every test ends with the reboot's hook, which must leave nothing listed.
  void TearDown() override {
    movie_reset();
    hle_heap_reset();
    for (int k = 0; k < 2; k++)
      for (void *r : g_movie_objs[k]) EXPECT_EQ(r, nullptr);
    // Closed decoders leave their buffers in the pool, up to 64 of them after the last test, so
    // this checks that the reset empties it. The pool test in turn needs an empty pool at its
    // start to count exactly ten buffers.
    EXPECT_EQ(movie_pool_count(), 0);
  }
};

// ---- MediaData and Buffer ----

TEST_F(MovieHle, MediaDataObjectsHoldTheirStoreInTheirFirstWord) {
  // Writes values into the store from the host side and reads them back through the guest entries.
  // This works because the object's first word is the plain host pointer to its store.
  const uint64_t md = new_media_data();
  md_store *s = reinterpret_cast<md_store *>(static_cast<uint64_t *>(guest_ptr(md))[0]);
  ASSERT_NE(s, nullptr);
  md_set_int(s, "durationUs", 0x123456789ll);
  md_set_string(s, "mime", "video/raw");
  int32_t *i32 = reinterpret_cast<int32_t *>(gmem(4));
  int64_t *i64 = reinterpret_cast<int64_t *>(gmem(8));
  uint64_t *str = reinterpret_cast<uint64_t *>(gmem(8));
  // FindInt32 succeeds on a 64-bit value and keeps its low half: 0x123456789 comes back as
  // 0x23456789. Asking for a string as a number, as done below with mime, answers 0.
  EXPECT_EQ(hle("_ZNK5movie9MediaData9FindInt32EPKcPi", {md, gstr("durationUs"), ga(i32)}), 1u);
  EXPECT_EQ(*i32, 0x23456789) << "the low 32 bits";
  EXPECT_EQ(hle("_ZNK5movie9MediaData9FindInt64EPKcPl", {md, gstr("durationUs"), ga(i64)}), 1u);
  EXPECT_EQ(*i64, 0x123456789ll);
  EXPECT_EQ(hle("_ZNK5movie9MediaData9FindInt32EPKcPi", {md, gstr("mime"), ga(i32)}), 0u);
  EXPECT_EQ(hle("_ZNK5movie9MediaData10FindStringEPKcPS2_", {md, gstr("mime"), ga(str)}), 1u);
  EXPECT_STREQ(reinterpret_cast<const char *>(*str), "video/raw");
  const uint64_t copy = ga(gmem(16));
  // The source is cleared straight after the copy. The copy still finds its mime string
  // afterwards, which proves that it has a store of its own and does not share the first one.
  hle("_ZN5movie9MediaDataC1ERKS0_", {copy, md});
  hle("_ZN5movie9MediaData5ClearEv", {md});
  EXPECT_EQ(hle("_ZNK5movie9MediaData10FindStringEPKcPS2_", {md, gstr("mime"), ga(str)}), 0u);
  EXPECT_EQ(hle("_ZNK5movie9MediaData10FindStringEPKcPS2_", {copy, gstr("mime"), ga(str)}), 1u);
  hle("_ZN5movie9MediaDataD1Ev", {md});
  EXPECT_EQ(static_cast<uint64_t *>(guest_ptr(md))[0], 0u);
  hle("_ZN5movie9MediaDataD2Ev", {copy});
  // An object never constructed gets its store on first use.
  const uint64_t raw = ga(gmem(16));
  // Looking up a missing key answers 0 but still creates the store, so this object needs its
  // destructor call like any other.
  EXPECT_EQ(hle("_ZNK5movie9MediaData9FindInt64EPKcPl", {raw, gstr("x"), ga(i64)}), 0u);
  EXPECT_NE(static_cast<uint64_t *>(guest_ptr(raw))[0], 0u);
  hle("_ZN5movie9MediaDataD1Ev", {raw});
}

TEST_F(MovieHle, BufferEntriesKeepTheFortyByteLayout) {
  movie_buffer *b = new_buffer();
  // Filling with 0xAB first makes sure that the zeros checked next were written by the constructor
  // and were not left over from gmem.
  memset(b, 0xAB, sizeof *b);
  hle("_ZN5movie6BufferC1Ev", {ga(b)});
  // Joining the fields with OR gives 0 only if each of them is 0. The signed ones are cast to
  // unsigned so that no sign extension gets involved.
  EXPECT_EQ(b->data | b->capacity | b->offset | b->size | uint64_t(b->i64) | b->u32 | uint32_t(b->i32), 0u);
  // The capacity keeps all 64 bits while the size field is 32 bits wide: 0x100000005 is stored
  // whole as the capacity and as 5 in the size.
  hle("_ZN5movie6BufferC1EPvm", {ga(b), 0x7000001000, 0x100000005});
  EXPECT_EQ(b->data, 0x7000001000u);
  EXPECT_EQ(b->capacity, 0x100000005u);
  EXPECT_EQ(b->size, 5u) << "the low 32 bits";
  hle("_ZN5movie6Buffer8SetRangeEii", {ga(b), 7, 9});
  EXPECT_EQ(hle("_ZNK5movie6Buffer6OffsetEv", {ga(b)}), 7u);
  EXPECT_EQ(hle("_ZNK5movie6Buffer4SizeEv", {ga(b)}), 9u);
  hle("_ZN5movie6Buffer18SetDataAndCapacityEPvm", {ga(b), 0x7000002000, 64});
  EXPECT_EQ(hle("_ZNK5movie6Buffer4BaseEv", {ga(b)}), 0x7000002000u);
  EXPECT_EQ(hle("_ZNK5movie6Buffer8CapacityEv", {ga(b)}), 64u);
  EXPECT_EQ(b->offset, 7u) << "offset and size unchanged";
  hle("_ZN5movie6Buffer12SetInt64DataEl", {ga(b), uint64_t(-5)});
  EXPECT_EQ(hle("_ZNK5movie6Buffer12GetInt64DataEv", {ga(b)}), uint64_t(-5));
  hle("_ZN5movie6Buffer13SetUint32DataEj", {ga(b), 0x1FFFFFFFF});
  EXPECT_EQ(hle("_ZNK5movie6Buffer13GetUint32DataEv", {ga(b)}), 0xFFFFFFFFu);
  // The setter takes the low 32 bits of the register and the field reads them as signed, so
  // 0xFFFFFFFE becomes -2.
  hle("_ZN5movie6Buffer12SetInt32DataEi", {ga(b), 0xFFFFFFFE});
  EXPECT_EQ(b->i32, -2);
  movie_buffer *c = new_buffer();
  hle("_ZN5movie6BufferC1ERKS0_", {ga(c), ga(b)});
  EXPECT_EQ(memcmp(b, c, sizeof *b), 0);
  hle("_ZN5movie6BufferC1Em", {ga(c), 1000});
  EXPECT_NE(c->data, 0u);
  EXPECT_EQ(c->capacity, 1000u);
  EXPECT_EQ(c->size, 1000u);
  // 1064 is the 1000 bytes asked for plus 64 spare bytes after them. The reported capacity and
  // size stay at 1000, so the spare part is not visible to the game.
  const std::vector<uint8_t> zero(1064, 0);
  EXPECT_EQ(memcmp(reinterpret_cast<void *>(c->data), zero.data(), zero.size()), 0) << "zeroed, 64 bytes to spare";
  hle("_ZN5movie6BufferaSERKS0_", {ga(c), ga(b)});
  EXPECT_EQ(memcmp(b, c, sizeof *b), 0);
  EXPECT_EQ(hle("_ZN5movie17GetThreadPriorityEv", {}), 16u);
}

// ---- the extractor ----

TEST_F(MovieHle, TheOpeningMovieOpensFromTheRomfsAndPlaysToItsEnd) {
  const uint64_t ex = new_extractor();
  stderr_capture cap;
  EXPECT_EQ(vcall(ex, EX_SOURCE, {0, gstr("rom:/movie/opening.webm")}), 0u);
  const std::string log = cap.stop();
  EXPECT_EQ(count_of(log, "[movie] open rom:/movie/opening.webm -> movie/opening.webm in the game data (" +
                              std::to_string(std::filesystem::file_size(g_romfs + "/movie/opening.webm")) +
                              " bytes)\n"),
            1)
      << log;
  EXPECT_EQ(g_input_events, std::vector<std::string>{"rom:/movie/opening.webm"});
  EXPECT_EQ(g_hitches, std::vector<std::string>{"a movie"});
  EXPECT_EQ(movie_opening_playing(), 1);

  int32_t *count = reinterpret_cast<int32_t *>(gmem(4));
  EXPECT_EQ(vcall(ex, EX_COUNT, {ga(count)}), 0u);
  EXPECT_EQ(*count, 2);
  const uint64_t md = new_media_data();
  EXPECT_EQ(vcall(ex, EX_FORMAT, {0, md}), 0u);
  int32_t *w = reinterpret_cast<int32_t *>(gmem(4));
  EXPECT_EQ(hle("_ZNK5movie9MediaData9FindInt32EPKcPi", {md, gstr("width"), ga(w)}), 1u);
  EXPECT_EQ(*w, 96);
  // The file has tracks 0 and 1, so index 2 is the first one out of range and must fail with 1.
  EXPECT_EQ(vcall(ex, EX_FORMAT, {2, md}), 1u);
  uint64_t *flag = reinterpret_cast<uint64_t *>(gmem(8));
  int64_t *duration = reinterpret_cast<int64_t *>(gmem(8));
  EXPECT_EQ(vcall(ex, EX_DURATION, {ga(flag), ga(duration)}), 0u);
  EXPECT_EQ(*flag, 1u);
  // ffprobe writes the duration as text in seconds. It is scaled to microseconds and rounded,
  // since cutting off the fraction could miss by one.
  EXPECT_EQ(*duration, std::llround(std::stod(std::string(moviet::probe("vp9_vorbis.webm")["format"]["duration"])) * 1e6));

  // Both tracks, every packet into a guest buffer.
  vcall(ex, EX_SELECT, {0});
  vcall(ex, EX_SELECT, {1});
  movie_buffer *b = new_buffer();
  b->data = ga(gmem(1 << 16));
  b->capacity = 1 << 16;
  uint64_t *track = reinterpret_cast<uint64_t *>(gmem(8));
  int64_t *time = reinterpret_cast<int64_t *>(gmem(8));
  uint64_t bytes = 0, want = 0;
  size_t samples = 0;
  // EX_TRACK answers 0 while a sample is waiting and names its track. Reading and asking for the
  // time both refer to that same sample; only EX_ADVANCE moves on. Without the advance the loop
  // would never end.
  while (vcall(ex, EX_TRACK, {ga(track)}) == 0) {
    EXPECT_LE(*track, 1u);
    EXPECT_EQ(vcall(ex, EX_READ, {ga(b)}), 0u);
    EXPECT_EQ(b->offset, 0u);
    bytes += b->size;
    EXPECT_EQ(vcall(ex, EX_TIME, {ga(time)}), 0u);
    EXPECT_EQ(vcall(ex, EX_ADVANCE), 0u);
    samples++;
  }
  const nlohmann::json j = moviet::probe("vp9_vorbis.webm");
  // ffprobe gives packet sizes as strings, hence the conversion. Comparing both the number of
  // samples and the sum of bytes catches a lost packet as well as a shortened one.
  for (const auto &p : j["packets"]) want += std::stoull(std::string(p["size"]));
  EXPECT_EQ(samples, j["packets"].size());
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(vcall(ex, EX_READ, {ga(b)}), 1u);
  EXPECT_EQ(vcall(ex, EX_TIME, {ga(time)}), 1u);
  EXPECT_EQ(movie_opening_playing(), 0) << "the end finished it";
  // From the start again, a press of A is offered to the game as Plus.
  EXPECT_EQ(vcall(ex, EX_SEEK, {0}), 0u);
  EXPECT_EQ(movie_opening_playing(), 1);
  // The button is not noticed when it is set but at the next EX_TRACK call, the one the game makes
  // for each sample. That call must log the skip and set g_inject_plus.
  g_buttons = 1;
  stderr_capture skip;
  EXPECT_EQ(vcall(ex, EX_TRACK, {ga(track)}), 0u);
  EXPECT_EQ(count_of(skip.stop(), "[movie] opening: A/B/+ -> Plus (skip)\n"), 1);
  EXPECT_EQ(g_inject_plus, 1);
  EXPECT_EQ(vcall(ex, EX_DTOR), 0u);
  EXPECT_EQ(record_of(ex), nullptr);
  for (void *r : g_movie_objs[0]) EXPECT_EQ(r, nullptr);
}

// A game set up from a RomFS image plays its movies from the image, through
// the same reader the file-system service uses; a name the game data lacks
// opens nothing.
TEST_F(MovieHle, AMovieInARomfsImagePlaysAsFromTheFolder) {
  // Plays both tracks and returns the bytes of each sample in the order the extractor gives them.
  // Each sample is copied out because the one guest buffer is filled again by the next read. Two
  // runs can then be compared with a plain equality.
  auto samples_of = [](const char *path) {
    const uint64_t ex = new_extractor();
    EXPECT_EQ(vcall(ex, EX_SOURCE, {0, gstr(path)}), 0u) << path;
    vcall(ex, EX_SELECT, {0});
    vcall(ex, EX_SELECT, {1});
    movie_buffer *b = new_buffer();
    b->data = ga(gmem(1 << 16));
    b->capacity = 1 << 16;
    uint64_t *track = reinterpret_cast<uint64_t *>(gmem(8));
    std::vector<std::string> out;
    while (vcall(ex, EX_TRACK, {ga(track)}) == 0) {
      EXPECT_EQ(vcall(ex, EX_READ, {ga(b)}), 0u);
      out.emplace_back(reinterpret_cast<const char *>(guest_ptr(b->data)), b->size);
      vcall(ex, EX_ADVANCE);
    }
    vcall(ex, EX_DTOR);
    return out;
  };
  fs_romfs_reset();
  const std::vector<std::string> from_folder = samples_of("rom:/movie/intro.webm");
  ASSERT_EQ(from_folder.size(), moviet::probe("vp9_vorbis.webm")["packets"].size());

  // The image alone: no folder by that name, "<name>.bin" beside it.
  romfs_image_layout layout{};
  char err[256];
  // Builds the image from the test's own folder and reads it whole into memory, from offset 0 for
  // image_size bytes. The layout can be freed after that, because the bytes no longer depend on
  // it.
  ASSERT_TRUE(romfs_layout(g_romfs.c_str(), &layout, err, sizeof err)) << err;
  std::string bytes(layout.image_size, '\0');
  ASSERT_TRUE(romfs_layout_read(&layout, 0, bytes.data(), bytes.size()));
  romfs_layout_free(&layout);
  // What the runtime names: the folder, or an image's name without ".bin".
  const std::string image_only = g_tmp.path + "/image-only/romfs";
  // The path names a folder that does not exist; only the file with .bin added is created. Samples
  // that still arrive after the reset below must have come from the image.
  rt_romfs_dir_set(image_only.c_str());
  std::filesystem::create_directories(g_tmp.path + "/image-only");
  std::ofstream(image_only + ".bin", std::ios::binary) << bytes;
  fs_romfs_reset();
  EXPECT_EQ(samples_of("rom:/movie/intro.webm"), from_folder);
  stderr_capture cap;
  EXPECT_EQ(vcall(new_extractor(), EX_SOURCE, {0, gstr("rom:/movie/missing.webm")}), 1u);
  EXPECT_EQ(count_of(cap.stop(), "[movie] open rom:/movie/missing.webm: no such file in the game data\n"), 1);
  // The folder is set once for the whole suite, so the test has to put it back. Otherwise later
  // tests would go on reading from the image.
  rt_romfs_dir_set(g_romfs.c_str());
  fs_romfs_reset();
}

TEST_F(MovieHle, PathsOutsideTheRomfsAreRefusedBeforeAnythingOpens) {
  const uint64_t ex = new_extractor();
  stderr_capture cap;
  // The first path climbs out of the folder. The second and third are absolute once the mount name
  // is taken off, which gives the two matching log lines below. The empty string, and the null
  // address after the loop, fail without either message.
  for (const char *p : {"rom:/../romfs/movie/intro.webm", "rom://etc/passwd", "/etc/passwd", ""})
    EXPECT_EQ(vcall(ex, EX_PATH, {gstr(p)}), 1u) << p;
  EXPECT_EQ(vcall(ex, EX_PATH, {0}), 1u);
  const std::string log = cap.stop();
  EXPECT_EQ(count_of(log, "refused: a path that leaves the RomFS folder\n"), 1) << log;
  EXPECT_EQ(count_of(log, "refused: an absolute path\n"), 2) << log;
  // A movie that opens is announced to the input script and the hitch log. Both lists being empty
  // shows that the refusal came before those steps.
  EXPECT_TRUE(g_input_events.empty());
  EXPECT_TRUE(g_hitches.empty());
  // A path without a mount name is taken whole and is no opening.
  EXPECT_EQ(vcall(ex, EX_PATH, {gstr("movie/intro.webm")}), 0u);
  EXPECT_EQ(movie_opening_playing(), 0);
  vcall(ex, EX_DTOR);
}

TEST_F(MovieHle, WithoutMovieAudioOneTrackIsOffered) {
  // Has to be set before the source is opened. The file itself has two tracks, so a count of 1
  // shows that the sound track is being held back.
  g_settings.movie_audio = 0;
  const uint64_t ex = new_extractor();
  ASSERT_EQ(vcall(ex, EX_SOURCE, {0, gstr("rom:/movie/intro.webm")}), 0u);
  int32_t *count = reinterpret_cast<int32_t *>(gmem(4));
  vcall(ex, EX_COUNT, {ga(count)});
  EXPECT_EQ(*count, 1);
  vcall(ex, 1);  // the other destructor slot
}

// The unused slots are logged a limited number of times in a process: the
// case runs in a process of its own.
TEST_F(MovieHle, UnusedSlotsLogAndAnswerZero) {
  testsupport::in_own_process([] {
    // The process ends at _exit, past the exit handler that removes the
    // game folder it made.
    struct leave {
      // Runs when the lambda returns, which is before the process ends, so the folder is removed
      // even though g_tmp's own destructor is never reached here.
      ~leave() { std::filesystem::remove_all(g_tmp.path); }
    } leave;
    const uint64_t ex = new_extractor(), dec = new_decoder();
    stderr_capture cap;
    // The 12 odd turns go to decoder slot 17 and the 13 even ones to extractor slots 3, 11 and 7
    // in rotation. Slot 11 is EX_ADVANCE and takes 4 of them, which leaves 21 calls to unused
    // slots, one more than the 20 lines the log is limited to.
    for (int i = 0; i < 25; i++) EXPECT_EQ(vcall(i % 2 ? dec : ex, i % 2 ? 17 : 3 + 4 * (i % 3)), 0u);
    // Slot 16, and slot 40 of the decoder below, report themselves by name in a line of their own,
    // which does not count towards the 20.
    EXPECT_EQ(vcall(ex, 16, {0x55}), 0u);
    EXPECT_EQ(vcall(dec, 40), 0u);
    const std::string log = cap.stop();
    EXPECT_EQ(count_of(log, "[movie] unimplemented virtual (lr=7000000400)\n"), 20) << log;
    EXPECT_EQ(count_of(log, "UNIMPLEMENTED <Extractor slot 16> (x0="), 1) << log;
    EXPECT_EQ(count_of(log, "UNIMPLEMENTED <Decoder slot 40> (x0="), 1) << log;
    for (uint64_t o : {ex, dec}) vcall(o, 0);
  });
}

TEST_F(MovieHle, TheThirtyThirdObjectOfAKindIsRefusedAndAFreedPlaceIsTakenAgain) {
  for (bool decoders : {false, true}) {
    SCOPED_TRACE(decoders ? "decoders" : "extractors");
    std::vector<uint64_t> live;
    // 32 objects fill every place of one kind. Extractors and decoders are counted apart, so each
    // pass of the outer loop starts with all its places free.
    for (int i = 0; i < 32; i++) live.push_back(decoders ? new_decoder() : new_extractor());
    for (uint64_t o : live) EXPECT_NE(record_of(o), nullptr);
    stderr_capture cap;
    const uint64_t refused = decoders ? new_decoder() : new_extractor();
    EXPECT_EQ(count_of(cap.stop(), decoders ? "32 decoders are open: another one is refused\n"
                                             : "32 extractors are open: another one is refused\n"),
              1);
    EXPECT_EQ(record_of(refused), nullptr);
    // Its methods answer as for an object without a file.
    const uint64_t md = new_media_data();
    int32_t *count = reinterpret_cast<int32_t *>(gmem(4));
    *count = 77;
    if (decoders) {
      EXPECT_EQ(vcall(refused, DEC_CONFIGURE, {md}), 1u);
      EXPECT_EQ(vcall(refused, DEC_ACQ_IN, {ga(count), 0}), 1u);
      // Sending answers 0 even without a record, unlike configuring or acquiring an input, which
      // answer 1.
      EXPECT_EQ(vcall(refused, DEC_SEND, {0, 0, 0, 0, 4}), 0u);
    } else {
      EXPECT_EQ(vcall(refused, EX_SOURCE, {0, gstr("rom:/movie/intro.webm")}), 1u);
      EXPECT_EQ(vcall(refused, EX_COUNT, {ga(count)}), 0u);
      EXPECT_EQ(*count, 0);
      EXPECT_EQ(vcall(refused, EX_TRACK, {ga(count)}), 1u);
    }
    EXPECT_EQ(vcall(refused, 0), 0u);
    vcall(live[5], 0);
    const uint64_t again = decoders ? new_decoder() : new_extractor();
    EXPECT_NE(record_of(again), nullptr);
    live[5] = again;
    // Closing and opening many times never runs out of places.
    for (int i = 0; i < 100; i++) {
      // 100 rounds are more than the 32 places, so a place that was not given back on closing
      // would soon make the constructor fail. Slot 1 is used here and slot 0 elsewhere, which
      // covers both destructor entries.
      vcall(live[0], 1);
      live[0] = decoders ? new_decoder() : new_extractor();
      ASSERT_NE(record_of(live[0]), nullptr);
    }
    for (uint64_t o : live) vcall(o, 0);
  }
}

TEST_F(MovieHle, TheRebootClosesEverythingAndTheTablesComeBack) {
  const uint64_t ex = new_extractor();
  ASSERT_EQ(vcall(ex, EX_SOURCE, {0, gstr("rom:/movie/opening.webm")}), 0u);
  const uint64_t md = new_media_data();
  ASSERT_EQ(vcall(ex, EX_FORMAT, {0, md}), 0u);
  const uint64_t dec = new_decoder();
  ASSERT_EQ(vcall(dec, DEC_CONFIGURE, {md}), 0u);
  const uint64_t table = static_cast<uint64_t *>(guest_ptr(ex))[0];
  const uint64_t slot0 = static_cast<uint64_t *>(guest_ptr(table))[0];
  // The skip state is set by hand to values it does not have at rest, so that the zeros checked
  // after the reset must come from the reset.
  g_skip_held = 1;
  g_skip_pressed_at = 3.5;
  movie_reset();
  for (int k = 0; k < 2; k++)
    for (void *r : g_movie_objs[k]) EXPECT_EQ(r, nullptr);
  EXPECT_EQ(g_skip_held, 0);
  EXPECT_EQ(g_skip_pressed_at, 0);
  EXPECT_EQ(movie_opening_playing(), 0);
  hle_heap_reset();
  // The first object and its table belong to the time before the heap reset and are not used
  // again. The new object's table is read afresh, and its first entry must be the same stub
  // address as before.
  const uint64_t ex2 = new_extractor();
  const uint64_t table2 = static_cast<uint64_t *>(guest_ptr(ex2))[0];
  EXPECT_EQ(static_cast<uint64_t *>(guest_ptr(table2))[0], slot0) << "the same stubs, by name";
  EXPECT_EQ(vcall(ex2, EX_SOURCE, {0, gstr("rom:/movie/intro.webm")}), 0u);
}

// ---- the decoder ----

// Events in guest memory, a decoder configured from the movie's video track.
struct video_decoder {
  // Members are built in this order before the constructor body runs, so the body can already call
  // methods on all three objects.
  uint64_t ex = new_extractor(), dec = new_decoder(), md = new_media_data();
  uint64_t events[4];
  explicit video_decoder(int track = 0) {
    EXPECT_EQ(vcall(ex, EX_SOURCE, {0, gstr("rom:/movie/intro.webm")}), 0u);
    EXPECT_EQ(vcall(ex, EX_FORMAT, {uint64_t(track), md}), 0u);
    vcall(ex, EX_SELECT, {uint64_t(track)});
    stderr_capture cap;
    EXPECT_EQ(vcall(dec, DEC_CONFIGURE, {md}), 0u);
    EXPECT_EQ(count_of(cap.stop(), track ? "[movie] decoder vorbis configured: 0x0 48000 Hz 2 ch\n"
                                         : "[movie] decoder vp9 configured: 96x64 0 Hz 0 ch\n"),
              1);
    uint64_t *ev = reinterpret_cast<uint64_t *>(gmem(32));
    // Event 2 is left at 0 to stand for one the game did not register. The others get
    // 0x7000300000, 0x7000300100 and 0x7000300300, which are only ever recorded, so no memory
    // needs to be there.
    for (int i = 0; i < 4; i++) events[i] = ev[i] = i == 2 ? 0 : 0x7000300000ull + 0x100 * uint64_t(i);
    EXPECT_EQ(vcall(dec, DEC_EVENTS, {ga(ev)}), 0u);
  }
  ~video_decoder() {
    vcall(dec, DEC_DTOR);
    vcall(ex, EX_DTOR);
  }
  // The next sample of the track into an input; false at the end.
  bool feed() {
    uint32_t *index = reinterpret_cast<uint32_t *>(gmem(8));
    // With no input free, nothing is read from the extractor, so no sample is lost. It answers
    // true because the track has not ended; the caller must take outputs before trying again.
    if (vcall(dec, DEC_ACQ_IN, {ga(index), ga(index + 1)})) return true;
    movie_buffer *in = new_buffer();
    // Points the buffer at the decoder's own input memory, so the EX_READ below writes the sample
    // straight into the decoder with no copy in between.
    EXPECT_EQ(vcall(dec, DEC_IN_BUF, {*index, ga(in)}), 0u);
    int64_t *t = reinterpret_cast<int64_t *>(gmem(8));
    uint64_t *track = reinterpret_cast<uint64_t *>(gmem(8));
    const bool more = vcall(ex, EX_TRACK, {ga(track)}) == 0;
    if (more) {
      vcall(ex, EX_READ, {ga(in)});
      vcall(ex, EX_TIME, {ga(t)});
      vcall(ex, EX_ADVANCE);
    }
    // At the end of the track an empty input still goes out, with flag 4 to mark the end of the
    // stream. The size comes from the buffer, where EX_READ stored it.
    vcall(dec, DEC_SEND, {*index, 0, more ? in->size : 0, uint64_t(*t), more ? 0u : 4u});
    return more;
  }
};

int count_calls(char kind, uint64_t event) {
  int n = 0;
  for (const auto &c : g_event_calls) n += c.first == kind && c.second == event;
  return n;
}

TEST_F(MovieHle, TheDecoderSignalsTheGamesEventsAndStopsOnce) {
  video_decoder v;
  EXPECT_EQ(vcall(v.dec, DEC_START), 0u);
  EXPECT_EQ(count_calls('S', v.events[0]), 1) << "start signals the input event";
  g_event_calls.clear();
  int fed = 0;
  while (count_calls('S', v.events[1]) == 0 && fed < 50) fed += v.feed();
  EXPECT_GE(count_calls('S', v.events[0]), fed) << "every send signals the input event";
  uint32_t *slot = reinterpret_cast<uint32_t *>(gmem(16));
  int64_t *time = reinterpret_cast<int64_t *>(gmem(8));
  ASSERT_EQ(vcall(v.dec, DEC_ACQ_OUT, {ga(slot), ga(time), ga(slot + 1), ga(slot + 2)}), 0u);
  EXPECT_EQ(slot[1], 0u);
  g_event_calls.clear();
  // The slot index is passed in x1, and the release signals an event on its way, which clobbers x0
  // to x7. Finding x1 and x2 unchanged in g_last proves that they were saved and restored.
  const uint64_t x1 = *slot;
  EXPECT_EQ(vcall(v.dec, DEC_RELEASE, {x1, 0x1111, 0x2222}), 0u);
  EXPECT_EQ(count_calls('S', v.events[0]), 1) << "a release signals the input event";
  EXPECT_EQ(g_last.x[1], x1) << "the caller's registers survive the game's event call";
  EXPECT_EQ(g_last.x[2], 0x1111u);
  uint32_t *u = reinterpret_cast<uint32_t *>(gmem(4));
  uint64_t *q = reinterpret_cast<uint64_t *>(gmem(8));
  *u = 5;
  *q = 6;
  EXPECT_EQ(vcall(v.dec, DEC_COUNTS, {ga(u), ga(q)}), 0u);
  // Both were set to nonzero values before the call and both are unsigned, so a sum of 0 means
  // that both were written with 0.
  EXPECT_EQ(*u + *q, 0u);

  g_event_calls.clear();
  stderr_capture cap;
  EXPECT_EQ(vcall(v.dec, DEC_STOP), 0u);
  // The second stop must do nothing: one log line and one round of clears are expected for the two
  // calls.
  EXPECT_EQ(vcall(v.dec, DEC_STOP), 0u);
  EXPECT_EQ(count_of(cap.stop(), "[movie] decoder video stopped\n"), 1);
  const std::vector<std::pair<char, uint64_t>> cleared = {{'C', v.events[0]}, {'C', v.events[1]}, {'C', v.events[3]}};
  EXPECT_EQ(g_event_calls, cleared) << "each registered event once, the empty one skipped";
  g_event_calls.clear();
  // The feed goes through all its usual calls, so an input may well be sent here; what must not
  // happen is a signal to the game.
  v.feed();
  EXPECT_EQ(count_calls('S', v.events[0]) + count_calls('S', v.events[1]), 0) << "nothing signals while stopped";
  EXPECT_EQ(vcall(v.dec, DEC_START), 0u);
  EXPECT_EQ(count_calls('S', v.events[0]), 1) << "start after stop signals again";
}

TEST_F(MovieHle, OutputBuffersGoToTexturesGuestBuffersOrPointAtTheSlot) {
  // With this variable set in the environment the movie code converts on the processor and does
  // not try NV12, so the expected uploads below depend on it.
  const bool cpu = getenv("CORVHOST_MOVIE_CPU_CONVERT") != nullptr;
  video_decoder v;
  vcall(v.dec, DEC_START);
  uint32_t *slot = reinterpret_cast<uint32_t *>(gmem(8));
  // The acquire is tried before each feed and the loop ends as soon as it succeeds. The null
  // addresses show that the time and the other two results are optional.
  for (int i = 0; i < 50 && vcall(v.dec, DEC_ACQ_OUT, {ga(slot), 0, 0, 0}); i++) v.feed();
  movie_decoder *d = static_cast<movie_decoder *>(record_of(v.dec));
  const std::vector<uint8_t> frame(d->slot[*slot], d->slot[*slot] + d->slot_len[*slot]);
  ASSERT_EQ(frame.size(), 96u * 64 * 3 / 2);

  // A buffer of capacity 8 names the game's texture; its first word is the host record.
  texture_host *host = reinterpret_cast<texture_host *>(0x5151);
  // The way to the host record has three steps: b->data points to holder, holder contains the
  // address of nvn_texture, and the first word there is the host pointer.
  uint64_t *nvn_texture = reinterpret_cast<uint64_t *>(gmem(16));
  nvn_texture[0] = reinterpret_cast<uint64_t>(host);
  uint64_t *holder = reinterpret_cast<uint64_t *>(gmem(8));
  *holder = ga(nvn_texture);
  movie_buffer *b = new_buffer();
  b->data = ga(holder);
  b->capacity = 8;
  for (bool takes : {true, false}) {
    g_uploads.clear();
    g_nv12_takes = takes;
    EXPECT_EQ(vcall(v.dec, DEC_OUT_BUF, {*slot, ga(b)}), 0u);
    // On the processor path there is one RGBA upload. Otherwise there is one NV12 upload if it is
    // taken, and two if it is refused: the NV12 attempt, then the RGBA one.
    ASSERT_EQ(g_uploads.size(), cpu ? 1u : takes ? 1u : 2u);
    if (!cpu) {
      const upload &n = g_uploads[0];
      EXPECT_TRUE(n.nv12);
      EXPECT_EQ(n.texture, host);
      EXPECT_EQ(n.w, 96u);
      EXPECT_EQ(n.h, 64u);
      EXPECT_EQ(n.stride, 96u);
      EXPECT_EQ(n.uv, 96u * 64);
      EXPECT_EQ(n.bytes, frame);
    }
    if (cpu || !takes) {
      const upload &r = g_uploads.back();
      EXPECT_FALSE(r.nv12);
      EXPECT_EQ(r.texture, host);
      EXPECT_EQ(r.stride, 96u * 4) << "the pitch";
      // The processor path: limited-range BT.601 to full-range RGB, opaque.
      // Chroma is interpolated, so only pixels whose neighbouring chroma
      // pairs are all alike are compared.
      const uint8_t *uv = &frame[96 * 64];
      // Packs the two chroma bytes of a position into one number, so a single comparison covers
      // both. Positions outside the 48x32 chroma plane are moved to the nearest edge, so border
      // pixels can be judged as well.
      auto pair = [&](int cx, int cy) {
        cx = std::clamp(cx, 0, 47);
        cy = std::clamp(cy, 0, 31);
        return uv[cy * 96 + cx * 2] | uv[cy * 96 + cx * 2 + 1] << 8;
      };
      int compared = 0, wrong = 0, opaque = 0;
      for (int p = 0; p < 96 * 64; p++) {
        const int px = p % 96, py = p / 96, cx = px / 2, cy = py / 2;
        // Counted before the uniform check can skip the pixel, so alpha is verified for all 6144
        // pixels and not just for the compared ones.
        opaque += r.bytes[size_t(p) * 4 + 3] == 255;
        bool uniform = true;
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) uniform &= pair(cx + dx, cy + dy) == pair(cx, cy);
        if (!uniform) continue;
        compared++;
        // Stretches 16..235 to 0..255: a luma of 126 gives 110 * 255 / 219, about 128.1. With both
        // chroma bytes at 128 the colour terms vanish and red, green and blue all come to that
        // value.
        const double y = (frame[size_t(p)] - 16) * 255.0 / 219.0;
        const double u = (uv[cy * 96 + cx * 2] - 128.0) * 255.0 / 224.0, vv = (uv[cy * 96 + cx * 2 + 1] - 128.0) * 255.0 / 224.0;
        const double want[3] = {y + 1.402 * vv, y - 0.344136 * u - 0.714136 * vv, y + 1.772 * u};
        // A difference of up to 3 is accepted on each channel, since the expected value is
        // computed in floating point and a converter may round differently.
        for (int k = 0; k < 3; k++)
          wrong += std::abs(r.bytes[size_t(p) * 4 + size_t(k)] - std::clamp(want[k], 0.0, 255.0)) > 3;
      }
      // Guards against an empty result: if hardly any pixels had uniform chroma, wrong would be 0
      // without having tested anything.
      EXPECT_GT(compared, 1000);
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(opaque, 96 * 64);
    }
    EXPECT_EQ(b->data, ga(holder)) << "the game's buffer is left alone";
  }
  // A guest buffer large enough takes a copy.
  uint8_t *mem = gmem(frame.size());
  b->data = ga(mem);
  b->capacity = frame.size();
  // A stale offset, set so that the check below shows the call putting it back to 0. The copy
  // starts at the beginning of the buffer and not 9 bytes in.
  b->offset = 9;
  EXPECT_EQ(vcall(v.dec, DEC_OUT_BUF, {*slot, ga(b)}), 0u);
  EXPECT_EQ(b->size, frame.size());
  EXPECT_EQ(b->offset, 0u);
  EXPECT_EQ(std::vector<uint8_t>(mem, mem + frame.size()), frame);
  // Too small, or capacity 8 without a data address: pointed at the slot.
  for (uint64_t cap : {uint64_t{100}, uint64_t{8}}) {
    b->data = cap == 8 ? 0 : ga(mem);
    b->capacity = cap;
    EXPECT_EQ(vcall(v.dec, DEC_OUT_BUF, {*slot, ga(b)}), 0u);
    EXPECT_EQ(b->data, ga(d->slot[*slot]));
    EXPECT_EQ(b->capacity, d->slot_size);
    EXPECT_EQ(b->size, frame.size());
  }
  // There are six output slots and four inputs, so 6 and 4 are the first indices past the end.
  EXPECT_EQ(vcall(v.dec, DEC_OUT_BUF, {6, ga(b)}), 1u);
  EXPECT_EQ(vcall(v.dec, DEC_IN_BUF, {4, ga(b)}), 1u);
}

TEST_F(MovieHle, OutputFormatsFollowTheTrack) {
  for (int track : {0, 1}) {
    video_decoder v(track);
    const uint64_t md = new_media_data();
    int32_t *n = reinterpret_cast<int32_t *>(gmem(4));
    // Slot 4 reads the media data from the first argument and slot 18 from the second. The first
    // argument is 0 for slot 18, which shows that it is not needed there.
    EXPECT_EQ(vcall(v.dec, track ? DEC_FORMAT2 : DEC_FORMAT, {track ? 0 : md, md}), 0u);
    if (track) {
      EXPECT_EQ(hle("_ZNK5movie9MediaData9FindInt32EPKcPi", {md, gstr("channel-count"), ga(n)}), 1u);
      EXPECT_EQ(*n, 2);
    } else {
      EXPECT_EQ(hle("_ZNK5movie9MediaData9FindInt32EPKcPi", {md, gstr("nv12-uv-offset"), ga(n)}), 1u);
      // The chroma plane follows the 96 * 64 luma bytes directly, so the offset is 6144.
      EXPECT_EQ(*n, 96 * 64);
    }
    // Audio slots are pointed at whatever the buffer.
    if (track) {
      uint32_t *slot = reinterpret_cast<uint32_t *>(gmem(8));
      vcall(v.dec, DEC_START);
      for (int i = 0; i < 50 && vcall(v.dec, DEC_ACQ_OUT, {ga(slot), 0, 0, 0}); i++) v.feed();
      movie_buffer *b = new_buffer();
      // This buffer would be large enough for a copy, which is what a video frame would get. For
      // audio the data address must change to the slot all the same.
      b->data = ga(gmem(0x10000));
      b->capacity = 0x10000;
      EXPECT_EQ(vcall(v.dec, DEC_OUT_BUF, {*slot, ga(b)}), 0u);
      EXPECT_EQ(b->data, ga(static_cast<movie_decoder *>(record_of(v.dec))->slot[*slot]));
      EXPECT_EQ(b->capacity, 0x10000u);
    }
  }
  const uint64_t dec = new_decoder();
  stderr_capture cap;
  // The media data is fresh and has never been filled by EX_FORMAT, so it carries no codec
  // parameters and Configure has nothing to set the decoder up with.
  EXPECT_EQ(vcall(dec, DEC_CONFIGURE, {new_media_data()}), 1u);
  EXPECT_EQ(count_of(cap.stop(), "[movie] Configure without codec parameters\n"), 1);
  vcall(dec, DEC_DTOR);
}

TEST_F(MovieHle, BuffersAreReusedBySizeAndAFullPoolDropsReturns) {
  std::vector<uint8_t *> first;
  {
    video_decoder v;
    movie_decoder *d = static_cast<movie_decoder *>(record_of(v.dec));
    // The addresses are noted while the decoder is alive: 4 inputs and 6 slots, ten in all. Its
    // destructor at the end of the block then sends them to the pool.
    for (uint8_t *b : d->in) first.push_back(b);
    for (uint8_t *b : d->slot) first.push_back(b);
  }
  EXPECT_EQ(movie_pool_count(), 10);
  {
    video_decoder v;
    movie_decoder *d = static_cast<movie_decoder *>(record_of(v.dec));
    std::vector<uint8_t *> again(d->in, d->in + 4);
    again.insert(again.end(), d->slot, d->slot + 6);
    // Both lists are sorted because the pool may hand the buffers out in another order; only the
    // set of addresses has to match.
    std::sort(first.begin(), first.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, first) << "the same ten buffers, by exact size";
    EXPECT_EQ(movie_pool_count(), 0);
  }
  // Seven decoders' buffers: the pool keeps 64 of the 70.
  std::vector<video_decoder *> many;
  // All seven are alive at once, so they cannot reuse each other's buffers. The first can take the
  // ten waiting in the pool and the rest need new ones. Deleting them returns 7 * 10 = 70, of
  // which 6 find no room.
  for (int i = 0; i < 7; i++) many.push_back(new video_decoder);
  for (video_decoder *v : many) delete v;
  EXPECT_EQ(movie_pool_count(), 64);
}

}  // namespace
