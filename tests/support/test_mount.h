// A mount a test made (tests that mount run as root, as CI does) is taken
// down when its guard goes, whether the test passed or not; detached, so a
// file still open inside it does not keep it up.
#pragma once

#include <sys/mount.h>

#include <string>

struct test_unmount {
  std::string at;
  ~test_unmount() { umount2(at.c_str(), MNT_DETACH); }
};
