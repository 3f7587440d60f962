// The voice's signal steps against outside references: DSP-ADPCM decoding
// against FFmpeg's decoder of the same format family, the voice biquad
// against sox's biquad, and the resampler's distortion against
// libswresample's, each through the renderer the way the game's sound runs.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hle/audio/audren_dsp.h"
#include "runtime/hle/audio/audren_rig.h"
#include "support/child_run.h"

namespace {

template <typename T>
void write_raw(const std::string &p, const std::vector<T> &v) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(v.data()), std::streamsize(v.size() * sizeof(T)));
}
template <typename T>
std::vector<T> read_raw(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<T> v(bytes.size() / sizeof(T));
  memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// FFmpeg's little-endian DSP-ADPCM decoder ("adpcm_thp_le") with the
// coefficient table as extra data: one mono stream, histories from 0.
std::vector<int16_t> ffmpeg_adpcm(const std::vector<uint8_t> &data, const int16_t coefs[16]) {
  std::vector<int16_t> out;
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_THP_LE);
  if (!codec) return out;
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  av_channel_layout_default(&ctx->ch_layout, 1);
  ctx->sample_rate = 48000;
  ctx->extradata = static_cast<uint8_t *>(av_mallocz(32 + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(ctx->extradata, coefs, 32);
  ctx->extradata_size = 32;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(pkt, int(data.size())) == 0) {
    memcpy(pkt->data, data.data(), data.size());
    if (avcodec_send_packet(ctx, pkt) == 0)
      while (avcodec_receive_frame(ctx, frame) == 0) {
        const int16_t *s = reinterpret_cast<const int16_t *>(frame->extended_data[0]);
        out.insert(out.end(), s, s + frame->nb_samples);
      }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// Our decoder through a renderer voice: the samples it plays, in order.
std::vector<int16_t> rendered_adpcm(const std::vector<uint8_t> &data, const int16_t coefs[16], size_t samples) {
  audt::rig r(audt::params(48000, 240), data.size() + 4096);
  audt::voice v = audt::wave_voice(r, data.data(), data.size(), int32_t(samples));
  v.format = AUDREN_ADPCM;
  v.coef = r.place(coefs, 32);
  r.send(audt::alone(v));
  r.no_fade_in();
  const std::vector<float> heard = r.heard((samples + 3) / 240 + 2);
  std::vector<int16_t> out;
  for (size_t i = 0; i < samples && i < heard.size(); i++) out.push_back(int16_t(std::lrint(heard[i])));
  return out;
}

// A small DSP-ADPCM encoder: per 14-sample frame, the pair and scale whose
// greedy nibbles come closest.
std::vector<uint8_t> encode_adpcm(const std::vector<int16_t> &pcm, const int16_t coefs[16]) {
  std::vector<uint8_t> out;
  int16_t h1 = 0, h2 = 0;
  for (size_t at = 0; at < pcm.size(); at += 14) {
    double best = 1e300;
    uint8_t best_frame[8] = {};
    int16_t best_h1 = 0, best_h2 = 0;
    for (int pair = 0; pair < 8; pair++)
      for (int scale = 0; scale < 12; scale++) {
        uint8_t frame[8] = {uint8_t(pair << 4 | scale)};
        int16_t a = h1, b = h2;
        double err = 0;
        for (int i = 0; i < 14; i++) {
          const int x = at + i < pcm.size() ? pcm[at + i] : 0;
          const double pred = (coefs[pair * 2] * double(a) + coefs[pair * 2 + 1] * double(b)) / 2048;
          const int nib = std::max(-8, std::min(7, int(std::lround((x - pred) / double(1 << scale)))));
          const int16_t s = adpcm_sample(nib, frame[0], coefs, &a, &b);
          err += double(s - x) * (s - x);
          frame[1 + i / 2] |= uint8_t((nib & 15) << (i % 2 ? 0 : 4));
        }
        if (err < best) best = err, memcpy(best_frame, frame, 8), best_h1 = a, best_h2 = b;
      }
    out.insert(out.end(), best_frame, best_frame + 8);
    h1 = best_h1, h2 = best_h2;
  }
  return out;
}

double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &got) {
  double s = 0, e = 0;
  for (size_t i = 0; i < ref.size() && i < got.size(); i++) {
    s += double(ref[i]) * ref[i];
    e += double(got[i] - ref[i]) * (got[i] - ref[i]);
  }
  return 10 * std::log10(s / (e + 1e-9));
}

// Signal power over the power of what is left after the best-fitting sine
// of frequency w (radians per sample) with offset: distortion plus noise.
double sine_snr_db(const std::vector<float> &y, double w) {
  double m[3][3] = {}, v[3] = {};
  for (size_t j = 0; j < y.size(); j++) {
    const double b[3] = {std::cos(w * j), std::sin(w * j), 1};
    for (int a = 0; a < 3; a++) {
      v[a] += b[a] * y[j];
      for (int c = 0; c < 3; c++) m[a][c] += b[a] * b[c];
    }
  }
  // Solve m x = v (Cramer's rule is enough for 3 x 3).
  auto det = [](double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  double x[3];
  for (int k = 0; k < 3; k++) {
    double t[3][3];
    memcpy(t, m, sizeof t);
    for (int a = 0; a < 3; a++) t[a][k] = v[a];
    x[k] = det(t) / d;
  }
  double sig = 0, res = 0;
  for (size_t j = 0; j < y.size(); j++) {
    const double fit = x[0] * std::cos(w * j) + x[1] * std::sin(w * j);
    sig += fit * fit;
    res += (y[j] - fit - x[2]) * (y[j] - fit - x[2]);
  }
  return 10 * std::log10(sig / (res + 1e-30));
}

}  // namespace

TEST(AudrenReference, AdpcmMatchesFfmpegExactlyWherePredictionsAreWhole) {
  // Pairs whose products are whole multiples of 2048 leave no rounding to
  // differ in, so every sample must agree. Random frames use every pair and
  // scale, clamp often, and with pairs near +-32768 and scale 15 the sums
  // pass 2^31: a 32-bit product would wrap round.
  const int16_t coefs[16] = {0, 0, 2048, 0, 4096, -2048, 0, 2048, -2048, 0, 30720, 30720, -32768, -32768, 2048, 2048};
  std::mt19937 rng(45);
  // 2999 frames end inside an audio frame, so every sample is heard.
  std::vector<uint8_t> data(8 * 2999);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(rng());
  const size_t samples = data.size() / 8 * 14;
  const std::vector<int16_t> ref = ffmpeg_adpcm(data, coefs);
  ASSERT_EQ(ref.size(), samples) << "FFmpeg's decoder is missing or decoded a different length";
  const std::vector<int16_t> ours = rendered_adpcm(data, coefs, samples);
  ASSERT_EQ(ours.size(), samples);
  size_t differ = 0, first = samples;
  for (size_t i = 0; i < samples; i++)
    if (ours[i] != ref[i]) differ++, first = std::min(first, i);
  EXPECT_EQ(differ, 0u) << "first at " << first << ": ours " << ours[first] << ", FFmpeg " << ref[first];
}

TEST(AudrenReference, AdpcmMatchesFfmpegOnEncodedSound) {
  // Sound encoded with the same table: both decoders agree on every sample
  // and give the sound back. (FFmpeg truncates the prediction where this
  // format rounds it, so with pairs whose products are not whole multiples
  // of 2048 the two drift apart by design; those pairs are left out here.)
  const int16_t coefs[16] = {0, 0, 2048, 0, 4096, -2048, 0, 2048, -2048, 0, 6144, -4096, 2048, -2048, 0, -2048};
  std::vector<int16_t> pcm(14 * 1999);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 300);
  for (size_t i = 0; i < pcm.size(); i++)
    pcm[i] = int16_t(std::lrint(8000 * std::sin(i * 2 * M_PI * 440 / 48000) +
                                4000 * std::sin(i * 2 * M_PI * 2500 / 48000) + noise(rng)));
  const std::vector<uint8_t> data = encode_adpcm(pcm, coefs);
  const std::vector<int16_t> ref = ffmpeg_adpcm(data, coefs);
  const std::vector<int16_t> ours = rendered_adpcm(data, coefs, pcm.size());
  ASSERT_EQ(ref.size(), pcm.size());
  ASSERT_EQ(ours.size(), pcm.size());
  size_t differ = 0;
  for (size_t i = 0; i < pcm.size(); i++) differ += ours[i] != ref[i];
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(snr_db(pcm, ours), 20) << "the encoded sound itself";
}

TEST(AudrenReference, BiquadMatchesSox) {
  audt::scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const double rate = 48000;
  // Filters as a game sends them: Q2.14 coefficients, a1 and a2 with the
  // sign that is added (sox subtracts its a1 and a2).
  struct design {
    const char *name;
    double b0, b1, b2, a1, a2;  // normalised, sox's signs
  };
  auto rbj = [&](const char *name, int kind, double f, double q, double gain_db) {
    const double w = 2 * M_PI * f / rate, al = std::sin(w) / (2 * q), c = std::cos(w), A = std::pow(10, gain_db / 40);
    double b0, b1, b2, a0, a1, a2;
    if (kind == 0)
      b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2, a0 = 1 + al, a1 = -2 * c, a2 = 1 - al;
    else if (kind == 1)
      b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2, a0 = 1 + al, a1 = -2 * c, a2 = 1 - al;
    else
      b0 = 1 + al * A, b1 = -2 * c, b2 = 1 - al * A, a0 = 1 + al / A, a1 = -2 * c, a2 = 1 - al / A;
    return design{name, b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
  };
  const design designs[] = {rbj("low-pass 1 kHz", 0, 1000, 0.707, 0), rbj("high-pass 200 Hz", 1, 200, 0.707, 0),
                            rbj("peak +6 dB at 3 kHz", 2, 3000, 1.5, 6)};
  std::vector<int16_t> in(48000);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> noise(-4000, 4000);
  for (size_t i = 0; i < in.size(); i++) in[i] = int16_t(noise(rng) + 6000 * std::sin(i * 2 * M_PI * 700 / rate));
  write_raw(dir.path + "/in.raw", in);

  for (const design &d : designs) {
    SCOPED_TRACE(d.name);
    audt::biquad bq;
    bq.on = 1;
    const double ours_c[5] = {d.b0, d.b1, d.b2, -d.a1, -d.a2};
    double q[5];
    for (int i = 0; i < 5; i++) {
      bq.c[i] = int16_t(std::lrint(ours_c[i] * 16384));
      q[i] = bq.c[i] / 16384.0;
    }
    char args[5][32];
    for (int i = 0; i < 5; i++) snprintf(args[i], sizeof args[i], "%.17g", i < 3 ? q[i] : -q[i]);
    const std::string out_path = dir.path + "/out.raw";
    const testsupport::child_result sox =
        testsupport::run_child("/usr/bin/sox",
                               {"-D", "-t", "s16", "-r", "48000", "-c", "1", dir.path + "/in.raw", "-t", "f32",
                                out_path, "biquad", args[0], args[1], args[2], "1", args[3], args[4]},
                               {}, dir.path, dir.path);
    ASSERT_EQ(sox.code, 0) << sox.err;
    const std::vector<float> ref = read_raw<float>(out_path);
    ASSERT_EQ(ref.size(), in.size());

    audt::rig r(audt::params(48000, 240), 1 << 20);
    audt::voice v = audt::pcm_voice(r, in);
    v.bq[0] = bq;
    r.send(audt::alone(v));
    r.no_fade_in();
    const std::vector<float> heard = r.heard(in.size() / 240);
    double worst = 0;
    for (size_t i = 0; i + 3 < in.size(); i++) worst = std::max(worst, std::fabs(heard[i] / 32768.0 - ref[i]));
    EXPECT_LT(worst, 2e-5) << "largest difference to sox on the [-1, 1] scale";
  }
}

TEST(AudrenReference, ResamplerDistortionAgainstLibswresample) {
  // A sine resampled to the renderer's 48 kHz by our four-point resampler and
  // by libswresample: distortion plus noise measured the same way for both.
  // libswresample shows where the measurement's floor is; ours must stay
  // within the bound of its case across frame boundaries.
  struct tc {
    uint32_t rate;
    float pitch;
    double tone;     // Hz in the source
    double min_snr;  // dB, ours
  } cases[] = {
      {32000, 1, 1000, 75}, {32000, 1, 4000, 40},     {44100, 1, 1000, 80},
      {22050, 1, 2000, 48}, {48000, 0.75f, 1000, 83}, {48000, 1.5f, 1000, 90},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, pitch " << c.pitch << ", " << c.tone << " Hz");
    const double ratio = double(c.rate) / 48000 * c.pitch;  // source samples per output sample
    const size_t out_n = 48000 / 2, in_n = size_t(out_n * ratio) + 64;
    std::vector<int16_t> in(in_n);
    for (size_t i = 0; i < in_n; i++) in[i] = int16_t(std::lrint(16000 * std::sin(i * 2 * M_PI * c.tone / c.rate)));
    const double w = 2 * M_PI * c.tone / c.rate * ratio;  // radians per output sample

    audt::rig r(audt::params(48000, 240), 1 << 20);
    audt::voice v = audt::pcm_voice(r, in);
    v.rate = c.rate;
    v.pitch = c.pitch;
    r.send(audt::alone(v));
    r.no_fade_in();
    std::vector<float> ours = r.heard(out_n / 240);
    ours.erase(ours.begin(), ours.begin() + 480);
    ours.resize(out_n - 2000);

    // libswresample at the same ratio: an input rate of rate * pitch.
    SwrContext *swr = nullptr;
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    ASSERT_EQ(swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, 48000, &mono, AV_SAMPLE_FMT_S16,
                                  int(std::lrint(c.rate * double(c.pitch))), 0, nullptr),
              0);
    ASSERT_EQ(swr_init(swr), 0);
    std::vector<float> ref(out_n + 4096);
    const uint8_t *src = reinterpret_cast<const uint8_t *>(in.data());
    uint8_t *dst = reinterpret_cast<uint8_t *>(ref.data());
    const int got = swr_convert(swr, &dst, int(ref.size()), &src, int(in.size()));
    swr_free(&swr);
    ASSERT_GT(got, int(out_n - 1000));
    ref.erase(ref.begin(), ref.begin() + 480);
    ref.resize(out_n - 2000);

    const double snr_ours = sine_snr_db(ours, w), snr_ref = sine_snr_db(ref, w);
    RecordProperty("snr",
                   testing::PrintToString(snr_ours) + " dB ours, " + testing::PrintToString(snr_ref) + " dB swr");
    EXPECT_GT(snr_ref, 80) << "the measurement floor";
    EXPECT_GT(snr_ours, c.min_snr) << "libswresample: " << snr_ref << " dB";
    fprintf(stderr, "resampler %u Hz pitch %.2f tone %.0f: ours %.1f dB, libswresample %.1f dB\n", c.rate, c.pitch,
            c.tone, snr_ours, snr_ref);
  }
}
