// Stand-ins for the start screen's pieces built later. Each is weak and goes
// when the real one exists.
#pragma once

// The settings' System page of the start screen (game files and data
// folder): nothing yet.
void prelaunch_tab(float scale);
