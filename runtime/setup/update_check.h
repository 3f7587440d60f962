// The update check: once per process a background thread asks the release
// host for the project's release list (through the system's curl, the runtime
// has no networking code of its own), picks the highest-ranked tag newer than
// this build and leaves it in g_update_tag for the start screen, which shows
// it with tag_label.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// The newer release's tag, or empty. Written once by the update thread (when
// curl succeeded or CORVHOST_UPDATE_TAGS was given, then possibly empty);
// read by the start screen. Both guarded by g_update_lock.
extern std::mutex g_update_lock;
extern std::string &g_update_tag;

// The ordering of release tags: "beta_N", "beta_N.M" and "v0.Y.Z" share one
// scale (v0.3.0 ranks like beta_3), every "vX.Y.Z" from 1.0.0 on ranks above
// them all. -1 for a tag of no known form; such a tag never wins.
int64_t tag_rank(const std::string &tag);

// The label the start screen shows for a tag ("Beta 3.2", "Test build x",
// "Experimental build 2026-01-31", "1.0.0"); `version_word` puts "Version "
// in front of a plain version number.
std::string tag_label(const std::string &tag, bool version_word);

// The best tag of a release list text: the first value of "tag_name" with the
// highest rank above this build's own; empty when none is newer. The scan
// stops where a cut-off text ends inside an entry.
std::string update_best_tag(const std::string &text);

// The release list text that CORVHOST_UPDATE_TAGS stands for: one JSON line
// per comma-separated item ("name" for items that begin with "CORV.Zazere-",
// "tag_name" otherwise).
std::string update_tags_text(const char *items);

// The thread's work against the REST API at `api_base` ("https://host" with
// no trailing "/"): fetch, pick, log, publish. update_thread runs it with the
// release host of this build.
void update_check_run(const char *api_base);

// Thread entry (the argument is ignored; returns null).
void *update_thread(void *);

// Starts update_thread detached unless it was started before in this process
// or CORVHOST_NO_UPDATE_CHECK is set. True when a thread was started; a thread
// that can't be started means no update check in this process.
bool update_check_start();
