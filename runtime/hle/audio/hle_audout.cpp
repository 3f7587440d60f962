// "audout:u", "IAudioOut" and the output threads.
#include "hle/audio/hle_audout.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hle/audio/hle_audio.h"
#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(olog, "[audout] ");

namespace {

const char kDeviceName[] = "DeviceOut";
// Largest piece handed to the stream at once, so that a close never waits
// for a long buffer to play out.
const uint64_t kPiece = 64 * 1024;

// Any non-empty value turns the logging on, even "0".
bool log_on() {
  const char *v = getenv("CORVHOST_AUDIO_LOG");
  return v && *v;
}

// Sleeps until the deadline in short steps, returning early once stopping.
void sleep_until_or_stop(audio_out_state *o, uint64_t deadline) {
  // Steps of at most 10 ms bound how long audout_destroy waits in its join: a 25 ms wait becomes
  // sleeps of about 10, 10 and 5 ms, with stop checked before each.
  for (uint64_t now = audio_now_ns(); !o->stop && now < deadline; now = audio_now_ns())
    audio_sleep_until_ns(std::min(deadline, now + 10000000));
}

// Plays the queue head, moves its tag to the released list and then signals the event, until stop
// is set. The buffer stays in the queue while it plays, so command 9 still counts it.
void *audout_thread(void *arg) {
  audio_out_state *o = static_cast<audio_out_state *>(arg);
  const uint32_t c = o->channels ? o->channels : 2;
  uint64_t threshold = 0;
  if (o->stream) {
    SDL_AudioSpec spec;
    int period = 0;
    if (!SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(o->stream), &spec, &period) || period <= 0) period = 1024;
    // Two device periods of 16-bit frames, in bytes: a period of 1024 with 2 channels gives 8192
    // bytes, or 2048 frames. The waits below end at this level rather than at zero, so that the
    // next buffer can arrive before the stream runs dry.
    threshold = uint64_t(period) * c * 4;
  }
  const uint32_t rate = o->sample_rate ? o->sample_rate : 48000;
  while (!o->stop) {
    pthread_mutex_lock(&o->lock);
    // Stopping the output (command 2) holds back the next buffer; one already being played goes on
    // to its end.
    if (o->state == 1 || o->queued == 0) {
      pthread_mutex_unlock(&o->lock);
      audio_sleep_ms(1);
      continue;
    }
    // A copy, so that the lock is free for the game's appends and queries while the buffer plays.
    const audout_buffer head = o->queue[0];
    pthread_mutex_unlock(&o->lock);

    // An empty buffer of 4096 bytes counts as 1024 frames in stereo, about 21 ms at 48000 Hz when
    // there is no stream.
    const uint64_t frames = head.size / (2 * c);
    const uint8_t *data = head.addr ? audio_guest(head.addr, head.size) : nullptr;
    if (o->stream) {
      audio_apply_gain(o->stream);
      // SDL_GetAudioStreamQueued gives -1 on failure; the max with 0 turns that into an empty
      // queue, so an error ends the waits instead of hanging them.
      for (uint64_t done = 0; data && done < head.size && !o->stop;) {
        const uint64_t n = std::min(kPiece, head.size - done);
        SDL_PutAudioStreamData(o->stream, data + done, int(n));
        done += n;
        while (!o->stop && uint64_t(std::max(SDL_GetAudioStreamQueued(o->stream), 0)) > threshold) audio_sleep_ms(1);
      }
      while (!o->stop && uint64_t(std::max(SDL_GetAudioStreamQueued(o->stream), 0)) > threshold) audio_sleep_ms(1);
    } else {
      sleep_until_or_stop(o, audio_now_ns() + frames * 1000000000ull / rate);
    }
    if (o->dump && data && fwrite(data, 1, head.size, o->dump) == head.size) o->dump_bytes += uint32_t(head.size);

    pthread_mutex_lock(&o->lock);
    // Only this thread removes entries and append adds at the end, so the head is still the buffer
    // just played.
    if (o->queued > 0 && o->queue[0].tag == head.tag) {
      if (o->released_count < int32_t(AUDOUT_QUEUE_MAX)) o->released[o->released_count++] = head.tag;
      memmove(o->queue, o->queue + 1, sizeof(audout_buffer) * size_t(o->queued - 1));
      o->queued--;
      o->played += frames;
    }
    pthread_mutex_unlock(&o->lock);
    // The tag is in the released list before the signal, so a game woken by the event finds it
    // there. o->lock is dropped first, so the two locks are not nested.
    pthread_mutex_lock(&g_klock);
    kernel_signal(o->event);
    pthread_mutex_unlock(&g_klock);
  }
  return nullptr;
}

// Queues one buffer under the game's tag. With no usable descriptor or data range the tag is
// queued as an empty buffer, so that it still passes through the thread to the released list.
void append(audio_out_state *o, const ipc_request *req) {
  const uint64_t tag = ipc_arg_u64(req, 0);
  uint64_t words[5] = {}, size = 0, addr = 0;
  ipc_buffer in;
  const uint8_t *desc = ipc_in_buffer(req, &in) && in.size >= AUDOUT_DESCRIPTOR_SIZE
                            ? audio_guest(in.addr, AUDOUT_DESCRIPTOR_SIZE)
                            : nullptr;
  if (desc) {
    memcpy(words, desc, sizeof words);
    // The data must lie in guest memory: the offset and size come from the game.
    const uint64_t start = words[1] + words[4];
    // With words[1] = 0x1000, words[4] = 0x200 and words[3] = 0x800, the data runs from 0x1200 to
    // 0x19ff. A sum that wraps past 64 bits comes out below words[1] and is rejected.
    if (start >= words[1] && words[3] && audio_guest(start, words[3])) {
      size = words[3];
      addr = start;
    } else if (words[3]) {
      RT_LOG_CAPPED(10, olog, "append tag %llx: data %llx+%llx (%llx bytes) outside guest memory: played as silence\n",
                    (unsigned long long)tag, (unsigned long long)words[1], (unsigned long long)words[4],
                    (unsigned long long)words[3]);
    }
  }
  if (log_on())
    olog("append tag %llx buf %llx size %llx: %llx %llx %llx %llx %llx\n", (unsigned long long)tag,
         (unsigned long long)in.addr, (unsigned long long)in.size, (unsigned long long)words[0],
         (unsigned long long)words[1], (unsigned long long)words[2], (unsigned long long)words[3],
         (unsigned long long)words[4]);
  pthread_mutex_lock(&o->lock);
  if (o->queued < int32_t(AUDOUT_QUEUE_MAX))
    o->queue[o->queued++] = addr ? audout_buffer{tag, size, addr} : audout_buffer{tag, AUDOUT_EMPTY_BUFFER, 0};
  pthread_mutex_unlock(&o->lock);
}

// Hands over the oldest released tags, as many as fit, and returns their number. With 3 tags and a
// 16-byte buffer, 2 are copied and the third moves to the front for the next call; without a
// usable buffer the list is left alone.
uint32_t take_released(audio_out_state *o, const ipc_request *req) {
  ipc_buffer out;
  uint8_t *dst = ipc_out_buffer(req, &out) ? audio_guest(out.addr, out.size) : nullptr;
  int32_t n = 0;
  uint64_t first = 0;
  pthread_mutex_lock(&o->lock);
  if (dst) {
    n = int32_t(std::min<uint64_t>(uint64_t(o->released_count), out.size / 8));
    memset(dst, 0, out.size);
    memcpy(dst, o->released, size_t(n) * 8);
    first = n ? o->released[0] : 0;
    memmove(o->released, o->released + n, size_t(o->released_count - n) * 8);
    o->released_count -= n;
  }
  pthread_mutex_unlock(&o->lock);
  if (n && log_on()) olog("released %d (first %llx)\n", n, (unsigned long long)first);
  return uint32_t(n);
}

void audio_out(service_object *svc, const ipc_request *req, ipc_response *resp) {
  audio_out_state *o = static_cast<audio_out_state *>(svc->state);
  if (!o) return;
  if (req->command != 3 && req->command != 7 && log_on()) {
    ipc_buffer out = {};
    ipc_out_buffer(req, &out);
    olog("cmd %u out %llx/%llx\n", req->command, (unsigned long long)out.addr, (unsigned long long)out.size);
  }
  switch (req->command) {
    case 0: {
      pthread_mutex_lock(&o->lock);
      const uint32_t s = o->state;
      pthread_mutex_unlock(&o->lock);
      ipc_reply_u32(resp, s);
      return;
    }
    case 1:
    case 2:
      pthread_mutex_lock(&o->lock);
      o->state = req->command == 1 ? 0 : 1;
      pthread_mutex_unlock(&o->lock);
      return;
    case 3:
    case 7: append(o, req); return;
    case 4: ipc_reply_copy_handle(resp, o->event_r); return;
    case 5:
    case 8: ipc_reply_u32(resp, take_released(o, req)); return;
    case 6: ipc_reply_u8(resp, 0); return;
    case 9: {
      pthread_mutex_lock(&o->lock);
      const uint32_t q = uint32_t(o->queued);
      pthread_mutex_unlock(&o->lock);
      ipc_reply_u32(resp, q);
      return;
    }
    case 10: {
      pthread_mutex_lock(&o->lock);
      const uint64_t p = o->played;
      pthread_mutex_unlock(&o->lock);
      ipc_reply_u64(resp, p);
      return;
    }
    case 11: ipc_reply_u8(resp, 1); return;
    case 12: return;
    case 13: {
      const float one = 1.0f;
      ipc_reply_at(resp, 0, &one, 4);
      return;
    }
    default: olog("IAudioOut cmd %u (ok)\n", req->command);
  }
}

void audout_close(service_object *obj) {
  audio_out_state *o = static_cast<audio_out_state *>(obj->state);
  obj->state = nullptr;
  // A false audio_untrack means that audio_reset has already claimed the output, so only one of
  // the two destroys it.
  if (!o || !audio_untrack(nullptr, o)) return;
  audout_destroy(o);
  olog("closed\n");
}

void open_output(const ipc_request *req, ipc_response *resp) {
  uint32_t rate = ipc_arg_u32(req, 0);
  uint16_t channels = uint16_t(ipc_arg_u32(req, 4) & 0xFFFF);
  if (rate == 0) rate = 48000;
  if (channels == 0 || (channels != 1 && channels != 2 && channels != 6)) channels = 2;
  audio_out_state *o = new audio_out_state();
  o->sample_rate = rate;
  o->channels = channels;
  o->state = 1;
  // Tried before the lock, event and stream exist, so a refusal needs no more than the delete.
  if (!audio_track(nullptr, o)) {
    olog("open refused: all %u outputs are open\n", AUDIO_SLOTS);
    resp->result = AUDIO_RESULT_OUT_OF_RESOURCES;
    delete o;
    return;
  }
  pthread_mutex_init(&o->lock, nullptr);
  // The event and the stream must be in place before pthread_create, since the thread uses both.
  // Failing to open a stream does not refuse the output: the thread then keeps time by the clock.
  o->event = kernel_create_event_pair(&o->event_w, &o->event_r);
  if (const char *path = getenv("CORVHOST_AUDOUT_WAV"); path && *path) o->dump = fopen(path, "wb");
  const char *err = nullptr;
  if (!audio_disabled() && audio_sdl_init(&err)) {
    pthread_mutex_lock(&g_track_lock);
    o->stream = audio_open_stream(SDL_AUDIO_S16LE, channels, int(rate), &err);
    pthread_mutex_unlock(&g_track_lock);
  }
  if (int e = pthread_create(&o->thread, nullptr, audout_thread, o); e != 0) {
    olog("open refused: cannot start its thread: %s\n", strerror(e));
    resp->result = AUDIO_RESULT_OUT_OF_RESOURCES;
    // thread_started is still false here, so audout_destroy skips the join and frees only the
    // rest.
    audio_untrack(nullptr, o);
    audout_destroy(o);
    return;
  }
  o->thread_started = true;
  ipc_buffer out;
  if (ipc_out_buffer(req, &out))
    if (uint8_t *dst = audio_guest(out.addr, out.size))
      memcpy(dst, kDeviceName, std::min<uint64_t>(out.size, sizeof kDeviceName));
  const uint32_t answer[4] = {rate, channels, 2, 1};
  ipc_reply_at(resp, 0, answer, sizeof answer);
  service_object *obj = service_new("IAudioOut", audio_out, o);
  obj->close = audout_close;
  ipc_return_object(resp, obj);
  olog("opened %u Hz, %u ch\n", rate, channels);
}

void audout_u(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
    case 0:
    case 2: {
      ipc_buffer out;
      if (ipc_out_buffer(req, &out) && out.size >= 256)
        if (uint8_t *dst = audio_guest(out.addr, out.size)) memcpy(dst, kDeviceName, sizeof kDeviceName);
      ipc_reply_u32(resp, 1);
      return;
    }
    case 1:
    case 3: open_output(req, resp); return;
    default: olog("cmd %u (ok)\n", req->command);
  }
}

}  // namespace

IPC_SERVICE("audout:u", audout_u);

void audout_destroy(audio_out_state *o) {
  // The join comes before any release, because the thread uses the stream, event, dump and lock
  // until it returns. The caller must not hold g_track_lock, which audio_release takes.
  o->stop = 1;
  if (o->thread_started) pthread_join(o->thread, nullptr);
  audio_release(&o->stream, &o->event_w);
  if (o->dump) fclose(o->dump);
  pthread_mutex_destroy(&o->lock);
  delete o;
}
