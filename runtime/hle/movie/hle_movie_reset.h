// The movie library at a reboot, above its registry and both kinds of
// object.
#pragma once

// Reset hook: closes every listed extractor and decoder and frees their
// records, forgets the method tables and the opening skip state, and empties
// the buffer pool. Runs when no guest thread does, without locks.
void movie_reset(void);
