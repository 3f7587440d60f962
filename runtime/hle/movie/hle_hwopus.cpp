// "hwopus" and "IHardwareOpusDecoder" (see hle_hwopus.h).
#include "hle/movie/hle_hwopus.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/macros.h>
}

#include <atomic>

#include "cpu.h"
#include "hle/movie/opus_decode.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

// Serves the game's Opus decoding over IPC. The manager handler opens a decoder and returns it as
// a new service object that keeps the decoder in its state pointer, and it also answers a size
// query. The object's decode commands share one helper and differ in whether elapsed time is
// reported and whether the request may ask for a reset. The object's close hook ends the decoder's
// life.
RT_LOG_DEFINE(olog, "[hwopus] ");

namespace {

// The host address of a buffer the game named, or null unless all of it
// lies in guest memory.
uint8_t *guest_span(const ipc_buffer &b) {
  // The size is compared with the room left above addr, not added to addr, so a huge size cannot
  // wrap past the check. The two tests before it keep that subtraction from underflowing.
  if (b.addr < GUEST_LO || b.addr >= GUEST_HI || b.size > GUEST_HI - b.addr) return nullptr;
  return static_cast<uint8_t *>(guest_ptr(b.addr));
}

std::atomic<int> g_opened{0};

void open_decoder(const ipc_request *req, ipc_response *resp) {
  const uint32_t rate = ipc_arg_u32(req, 0), channels = ipc_arg_u32(req, 4);
  opus_decoder_state *s = nullptr;
  const opus_open_status st = opus_open(rate, channels, &s);
  // A library without the decoder is fatal, while a rate or channel count that cannot be opened
  // only gives the game an error result.
  if (st == OPUS_OPEN_NO_DECODER) {
    rt_fatal_msg("the game's audio needs FFmpeg's Opus decoder, and the libavcodec shared library (libavcodec.so."
                 AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR) ") has none\n");
    rt_fatal_trace();
  }
  if (st != OPUS_OPEN_OK) {
    olog("cannot open a decoder for %u Hz, %u ch\n", rate, channels);
    resp->result = OPUS_RESULT_OPEN_FAILED;
    return;
  }
  if (g_opened.fetch_add(1, std::memory_order_relaxed) < 8) olog("decoder opened: %u Hz, %u ch\n", rate, channels);
  service_object *obj = service_new("IHardwareOpusDecoder", opus_decoder, s);
  obj->close = opus_decoder_close;
  ipc_return_object(resp, obj);
}

void decode(opus_decoder_state *s, const ipc_request *req, ipc_response *resp, bool timed, bool may_reset) {
  ipc_buffer in{}, out{};
  const uint8_t *src = ipc_in_buffer(req, &in) ? guest_span(in) : nullptr;
  uint8_t *dst = ipc_out_buffer(req, &out) ? guest_span(out) : nullptr;
  // The reset flag is the first byte of the request data, so data_size is tested before it is
  // read.
  const bool reset = may_reset && req->data_size != 0 && req->data[0] != 0;
  const uint64_t start = plat_now_ns();
  opus_decode_result r{};
  const uint32_t rc = opus_decode_packet(s, src, src ? in.size : 0, dst,
                                         dst ? out.size : 0, reset, &r);
  if (rc) {
    resp->result = rc;
    return;
  }
  ipc_reply_at(resp, 0, &r.consumed, 4);
  ipc_reply_at(resp, 4, &r.samples, 4);
  if (timed) {
    const uint64_t us = (plat_now_ns() - start) / 1000;
    ipc_reply_at(resp, 8, &us, 8);
  }
}

}  // namespace

void hwopus(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
      open_decoder(req, resp);
      break;
    case 1:
      // The second argument scales the size: 1 gives 49152 and 2 gives 81920.
      ipc_reply_u32(resp, ipc_arg_u32(req, 4) * 32768u + 16384u);
      break;
    default:
      olog("IHardwareOpusDecoderManager cmd %u (not implemented)\n", req->command);
      ipc_reply_zeros(resp, 16);
  }
}

void opus_decoder(service_object *svc, const ipc_request *req, ipc_response *resp) {
  opus_decoder_state *s = static_cast<opus_decoder_state *>(svc->state);
  switch (req->command) {
    case 0:
      if (s) decode(s, req, resp, false, false);
      break;
    case 4:
      if (s) decode(s, req, resp, true, false);
      break;
    case 6:
    case 8:
      if (s) decode(s, req, resp, true, true);
      break;
    case 1:
      break;
    default:
      olog("IHardwareOpusDecoder cmd %u (ok)\n", req->command);
      ipc_reply_zeros(resp, 16);
  }
}

void opus_decoder_close(service_object *svc) {
  // The pointer is cleared after closing, so a second call returns here.
  if (!svc->state) return;
  opus_close(static_cast<opus_decoder_state *>(svc->state));
  svc->state = nullptr;
}

IPC_SERVICE("hwopus", hwopus);
