/*
 * The build cache of one game folder: the hidden folder `.gamebuild` inside
 * it, which keeps what an interrupted or earlier game-code build can reuse
 * (the build's identity, generated sources and their records, compiled
 * objects and their receipts) and the state of a library installation in
 * progress. One process at a time holds a cache, through its `.lock` file.
 *
 * Every record is replaced whole: written to "<name>.writing", flushed to
 * disk, renamed over the old one, and the folder flushed. Digests are
 * SHA-256 as 64 lower-case hex digits.
 *
 * Functions that take err/err_size write one sentence into err (cut to
 * err_size, never when err_size is 0) when they fail.
 */
#ifndef VELL_RUNTIME_SETUP_BUILD_CACHE_H
#define VELL_RUNTIME_SETUP_BUILD_CACHE_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BuildCache BuildCache;

/* Takes the lock, validates the cache (resetting it when the identity text or
 * one of the inputs changed), records the identity and marks the build in
 * progress. Null with the message in err on failure. */
BuildCache *build_cache_open(const char *game_folder, const char *identity, const char *const *inputs,
                             int input_count, char *err, size_t err_size);
/* Releases the lock and frees the cache; null is ignored. */
void build_cache_close(BuildCache *cache);
/* The build failed for a reason other than a cancel: it is no longer offered
 * for resuming. Errors are ignored. */
void build_cache_failed(BuildCache *cache);
/* Removes what a build that stopped left half written: objects, the library
 * and the generator's sources (in the module folders one level down) still
 * under their temporary names (".tmp"), and records (".writing"). Goes
 * through no link or mount point; errors are ignored. */
void build_cache_drop_partial(BuildCache *cache);
/* The mount point inside the cache that stopped the latest opening of a
 * cache in this process ("" when none did); the failure's sentence names it
 * too, which tells a refusal of this build from an older one's. */
const char *build_cache_refused_mount(void);
/* SHA-256 of a whole file into out (64 hex digits and a zero byte). */
bool build_cache_file_sha256(const char *path, char out[65]);

/* Generation records: per guest module, its chunk count and the digest of
 * each generated file, under a key over the generator's inputs. */
bool build_cache_prepare_generation(BuildCache *cache, const char *abi_tag, const char *const *inputs,
                                    int input_count, char *err, size_t err_size);
bool build_cache_generation(BuildCache *cache, const char *module, int *chunks);
bool build_cache_save_generation(BuildCache *cache, const char *module, int chunks, char *err, size_t err_size);

/* Object receipts: 1 when <name>.o can be reused, 0 when the unit must be
 * compiled, -1 when its source is missing or unreadable. */
int build_cache_object(BuildCache *cache, const char *name, const char *source, char source_digest[65]);
bool build_cache_save_object(BuildCache *cache, const char *name, const char *source, const char *source_digest,
                             char *err, size_t err_size);

/* Installs <cache>/<library>.tmp as <game folder>/<library> together with
 * its .id file, through the install journal. */
bool build_cache_publish(BuildCache *cache, const char *library_file_name, const char *library_id, char *err,
                         size_t err_size);

/* Questions asked without opening the cache, and clearing it. */
bool build_cache_resumable(const char *game_folder);
bool build_cache_present(const char *game_folder);
bool build_cache_clear(const char *game_folder, char *err, size_t err_size);

#ifdef __cplusplus
}
#endif

#endif /* VELL_RUNTIME_SETUP_BUILD_CACHE_H */
