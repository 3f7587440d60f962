// Random update buffers into a renderer, each followed by rendered frames.
// The first byte chooses how the rest is used: as the whole buffer, or as a
// change (XOR) over a well-formed update with PCM and ADPCM voices, all three
// effects, a mix chain and a sink, so that damage reaches every section. The
// rest of the input also serves as guest memory, so addresses may hit data.
#include <cstdint>
#include <cstring>
#include <vector>

#include "hle/audio/audren_core.h"
#include "hle/audio/audren_fx.h"
#include "hle/audio/audren_render.h"
#include "hle/audio/audren_update.h"
#include "runtime/hle/audio/audren_fixture.h"

namespace {

const uint64_t kBase = 0x7240000000ull;

const std::vector<uint8_t> &template_update() {
  static const std::vector<uint8_t> bytes = [] {
    audt::update u;
    u.pools = {1, 2, 4};
    u.res = {audt::route(0, 0), audt::route(1, 1, 0.5f), audt::route(2, 2)};
    audt::voice pcm;
    pcm.is_new = 1;
    pcm.channels = 2;
    pcm.res[1] = 1;
    pcm.mix = 2;
    pcm.rate = 32000;
    pcm.bq[0] = {1, {8192, 4096, 0, 2048, 0}};
    pcm.wb[0] = {kBase, 4096, 0, 0, 1024, 1, 0, 0, 2, 100, 900};
    pcm.wb[1] = {kBase + 512, 1024, 0, 0, 256, 0, 1, 0, 0, 0, 0};
    audt::voice adpcm;
    adpcm.is_new = 1;
    adpcm.format = 6;
    adpcm.coef = kBase + 64;
    adpcm.res[0] = 2;
    adpcm.mix = 1;
    adpcm.pitch = 1.3f;
    adpcm.wb[0] = {kBase + 128, 2048, kBase + 32, 0, 3000, 1, 0, 0, -1, 14, 200};
    u.voices = {pcm, adpcm};
    audt::delay_block d;
    audt::reverb_block r;
    audt::i3dl2_block i;
    i.channels = i.max_channels = 6;
    audt::effect e0, e1, e2, e3;
    e0.type = 3, e0.is_new = 1, e0.mix = 1, e0.params = d.bytes();
    e1.type = 4, e1.is_new = 1, e1.mix = 0, e1.order = 1, e1.params = r.bytes();
    e2.type = 5, e2.is_new = 1, e2.mix = 2, e2.params = i.bytes();
    e3.type = 9, e3.mix = 0;
    u.effects = {e0, e1, e2, e3};
    audt::mix fin, one, two;
    fin.buffers = 6;
    one.dest = 0, one.matrix[0][0] = 1, one.matrix[1][1] = 1;
    two.buffers = 6, two.dest = 1, two.matrix[0][1] = 0.5f, two.matrix[2][0] = 1;
    u.mixes = {fin, one, two};
    audt::sink s;
    s.inputs = 6;
    u.sinks = {s};
    u.perf_size = 16;
    return u.bytes();
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  data++, size--;
  std::vector<uint8_t> in;
  if (mode & 1) {
    in.assign(data, data + size);
  } else {
    in = template_update();
    if (size > in.size()) in.resize(size, 0);
    for (size_t i = 0; i < size; i++) in[i] ^= data[i];
  }
  // Guest memory: the input's bytes (or a little when there are few).
  std::vector<uint8_t> guest(data, data + size);
  guest.resize(std::max<size_t>(guest.size(), 8192), 0x5A);
  const audren_mem mem = {kBase, kBase + guest.size(), guest.data()};

  const uint32_t frames[4] = {240, 1, 512, 17};
  audren_params p = {};
  p.sample_rate = mode & 2 ? 32000 : 48000;
  p.samples_per_frame = frames[(mode >> 2) & 3];
  p.mix_buffers = 24;
  p.sub_mixes = 2;
  p.voices = 4;
  p.sinks = 1;
  p.effects = 4;
  p.splitters = mode & 16 ? 1 : 0;
  p.revision = audt::revision(char('5' + ((mode >> 5) & 7)));
  audren_core r;
  char why[128];
  if (audren_core_init(&r, &p, &mem, why, sizeof why) != AUDREN_INIT_OK) return 0;
  r.state = 0;
  r.out_channels = mode & 128 ? 6 : 2;
  const audren_render_opts opts = {false, -1, false};
  std::vector<uint8_t> out(2048 + (size % 4096));
  // The game sends its whole state with every update.
  for (int round = 0; round < 2; round++) {
    audren_update(&r, in.data(), in.size(), out.data(), out.size());
    audren_render_frame(&r, &opts);
    r.frames_rendered++;
  }
  audren_core_free(&r);
  return 0;
}
