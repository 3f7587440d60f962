// What the audio registry does to every renderer and output it holds, above
// the two services: pausing them while the window is in the background, and
// their release at every reboot.
#pragma once

// For the host window code: pauses (flag set) or resumes the device of every
// registered stream and logs how many it touched.
void audio_set_background(int flag);
// Reset hook: stops, joins and frees every registered renderer and output.
void audio_reset(void);
