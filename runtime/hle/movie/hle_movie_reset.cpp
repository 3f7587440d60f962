/*
 * Releases every listed movie object by its kind, and only then resets the registry and the buffer
 * pool.
 */
#include "hle/movie/hle_movie_reset.h"

#include "hle/movie/hle_movie.h"
#include "core/loader/hle_registry.h"

void movie_reset(void) {
  for (int kind = 0; kind < 2; kind++)
    for (void *&r : g_movie_objs[kind]) {
      if (r) kind == MOVIE_KIND_EXTRACTOR ? movie_extractor_reset(r) : movie_decoder_reset(r);
      r = nullptr;
    }
  movie_registry_reset();
  movie_pool_reset();
}

RT_RESET_HOOK(movie_reset, RESET_MOVIE);
