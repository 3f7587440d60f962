// Moving the data folder to another folder, or pointing the runtime at a
// folder that already holds its data.
//
// A move copies the data entries to the new folder (a hard link per file
// where the file system allows it), verifies the copy byte for byte, points
// data_root.txt at the new folder and removes the old copy. Marker files in
// both folders make it safe against interruption: at every start,
// finish_moves either completes the removal of the old copy or throws an
// unfinished or superseded new copy away, so exactly one whole copy stays.
#pragma once

#include <cstddef>

#include "core/data/rt_paths.h"

// (stage, fraction): stage 0 copying, 1 verifying, 2 removing the old copy.
typedef paths_progress_fn move_progress;

// Moves the data to folder. True when it now lives there (the old copy
// removed as far as possible); false with the reason in error otherwise, the
// partial copy removed and the old data and data_root.txt untouched.
// Blocking: runs on a worker thread; the progress callback runs on it too.
bool rt_data_move(const char *folder, move_progress progress, char *error, size_t error_size);
// Asks a running move to stop; safe from any thread.
void rt_data_move_cancel(void);
// Makes folder the data root from the next start without copying anything.
bool rt_data_use(const char *folder, char *error, size_t error_size);
// Starts the runtime again from the folder it was started in, so a new data
// root takes effect; waits for it and exits with its exit code. Returns only
// when the new process can't be started.
void rt_paths_restart(void);

// Creates folder (and the folders on its way), requires that it can be
// written, throws away an unfinished copy there and a stale move marker.
bool prepare_target(const char *folder, char *error, size_t error_size);
// Points data_root.txt in the home folder at folder (deletes it when folder
// is the home folder).
bool point_to(const char *folder);
// Writes text and "\n" to path through "<path>.tmp", committed to disk and
// renamed over path; a reader sees the old file or the whole new one, and a
// failure leaves no temporary file.
bool write_line(const char *path, const char *text);
