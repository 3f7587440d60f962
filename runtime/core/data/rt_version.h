#pragma once
// The runtime's version text, as shown in the start-up line and the launcher.
const char *corvhost_version(void);
