// What the NVN device, queues, pools, programs and windows call in parts
// built later: the back end's start and present.
// nvn_obj_placeholders.cpp holds weak stand-ins doing the least their
// callers need; each neighbour's own definition replaces its stand-in when
// it is linked. None of the stand-ins is the system's behaviour.
#pragma once

#include <cstdint>

struct texture_host;
struct program_host;

// Back end: waits until the window loop has made the device and window.
// Stand-in: there is no window loop to wait for.
void backend_init(void);
// Back end: the game thread's present of one game image; queues it on the
// render queue (or presents at once without a render thread) and runs the
// per-frame steps. Stand-in: queues it, counting frames from 0.
void backend_present(texture_host *texture);
