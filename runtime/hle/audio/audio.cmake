# Audio: the renderer's records, update parser, mixer, signal steps and
# effects as pure units (audren_core); the renderer and output services with
# their threads, the audio registry and the SDL audio streams (hle_audio).
vell_component(audren_core SOURCES audren_core.cpp audren_dsp.cpp audren_fx.cpp audren_fx_chain.cpp audren_render.cpp
  audren_update.cpp
  LIBS rt_log PURE)
vell_component(hle_audio SOURCES hle_audio.cpp hle_audren.cpp hle_audout.cpp hle_audio_reset.cpp
  LIBS audren_core ipc kernel_objects hle_registry settings plat_clock rt_log SDL3::SDL3 Threads::Threads)
