/*
 * Applies one action to everything in the audio registry, either a pause or resume of the streams
 * or the release of the objects. Both read the slots under g_track_lock, but the release only
 * copies and clears them there and destroys the objects afterwards.
 */
#include "hle/audio/hle_audio_reset.h"

#include <SDL3/SDL.h>

#include <cstring>

#include "hle/audio/hle_audio.h"
#include "hle/audio/hle_audout.h"
#include "hle/audio/hle_audren.h"
#include "core/loader/hle_registry.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(alog, "[audio] ");

void audio_set_background(int flag) {
  pthread_mutex_lock(&g_track_lock);
  // Changed under the lock that opening a stream also needs: a stream opened later sees the flag,
  // and an earlier one is found through its slot below.
  g_paused = flag ? 1 : 0;
  int touched = 0;
  auto apply = [&](SDL_AudioStream *s) {
    if (!s) return;
    if (flag)
      SDL_PauseAudioStreamDevice(s);
    else
      SDL_ResumeAudioStreamDevice(s);
    touched++;
  };
  renderer_state **rens = audio_renderer_slots();
  audio_out_state **outs = audio_output_slots();
  for (uint32_t i = 0; i < AUDIO_SLOTS; i++)
    if (rens[i]) apply(rens[i]->stream);
  for (uint32_t i = 0; i < AUDIO_SLOTS; i++)
    if (outs[i]) apply(outs[i]->stream);
  pthread_mutex_unlock(&g_track_lock);
  alog("%s: %d outputs\n", flag ? "in the background, paused" : "in front, resumed", touched);
}

void audio_reset(void) {
  // The slots are emptied under the lock; the threads are joined outside it,
  // since a render thread takes it to re-create its stream.
  renderer_state *rens[AUDIO_SLOTS];
  audio_out_state *outs[AUDIO_SLOTS];
  pthread_mutex_lock(&g_track_lock);
  memcpy(rens, audio_renderer_slots(), sizeof rens);
  memcpy(outs, audio_output_slots(), sizeof outs);
  // Once its slot is cleared, audio_untrack returns false for an object, so a close arriving now
  // leaves the freeing to this function.
  memset(audio_renderer_slots(), 0, sizeof rens);
  memset(audio_output_slots(), 0, sizeof outs);
  pthread_mutex_unlock(&g_track_lock);
  int closed = 0;
  for (renderer_state *r : rens)
    if (r) renderer_destroy(r), closed++;
  for (audio_out_state *o : outs)
    if (o) audout_destroy(o), closed++;
  alog("reboot: %d outputs closed\n", closed);
}
RT_RESET_HOOK(audio_reset, RESET_AUDIO);
