// Checking a folder the player picked as the new data root: which folder
// would really become the data root, whether it already holds this system's
// data, how many bytes a move copies and needs free there, or why it can't be
// used. Nothing is created or changed but the write probe in the folder.
#pragma once

#include <cstdint>

#include "core/data/rt_paths.h"

enum { DATA_TARGET_ERROR_MAX = 167 };

struct data_target {
  char path[RT_RESOLVED_MAX];         // the folder that would become the data root
  uint64_t bytes;                     // bytes of the data entries in the current data root
  uint64_t needed;                    // free space the move needs there
  uint64_t free;                      // bytes free for the user there; 0 when unknown
  unsigned char has_data;             // 1: path holds this system's data and no unfinished copy
  char error[DATA_TARGET_ERROR_MAX];  // empty when path can be used
};

// Fills the record for the picked folder and returns it.
data_target *rt_data_target(const char *picked_folder, data_target *target);

// At least one data entry exists in the folder (a dangling link counts).
bool has_entries(const char *folder);
// The folder holds this system's data: settings or a move marker, or saves
// together with the randomiser or game folder.
bool has_own_data(const char *folder);
// The folder may become the data root as it is.
bool usable_dir(const char *folder);
// Bytes of the data entries in the folder.
uint64_t entries_size(const char *folder);
