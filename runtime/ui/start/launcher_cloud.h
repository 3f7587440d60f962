// The cloud-sync notice: when the data folder lies inside a folder a cloud
// client keeps in sync, the start screen names the client, estimates how much
// would upload, and offers another folder or keeping it there.
#pragma once

#include <string>

// Once per process: whether the data root is synced (CORVHOST_TEST_ONEDRIVE
// decides when set), with its log line.
void launcher_cloud_check(void);
// Draws the notice box; 0 nothing chosen (or nothing drawn yet), 1 "Keep it
// here", 2 "Choose another folder". `whole` estimates the whole data folder.
int onedrive_notice(float scale, float width, bool whole);
// The size estimate's thread; takes and frees the heap key.
void *onedrive_size_thread(void *key);
// The estimate in GB for a key: empty the data folder, "\x01" the game files
// already copied, else a source folder.
double onedrive_estimate(const std::string &key);
// What the callers do with the notice's answer: 2 opens the data-folder
// dialog, 1 keeps the folder for good.
void onedrive_answer(int answer);
