# The fatal path, the crash path (signal handlers, crash explanation and
# dialog) and the diagnostics (profiler, memory watch, frame steps, game-state
# hooks).
find_package(Threads REQUIRED)
vell_component(rt_fatal SOURCES rt_fatal.cpp LIBS rt_log)
vell_component(rt_crash SOURCES rt_crash.cpp LIBS rt_fatal rt_romfs rt_log SDL3::SDL3 ${CMAKE_DL_LIBS})
vell_component(rt_diag SOURCES rt_diag_fnprof.cpp rt_diag_watch.cpp
  LIBS rt_fatal plat_mem loader rt_dispatch rt_display rt_log Threads::Threads)
# The frame steps and the game-state defaults on their own: the file system
# announces its RomFS reads here, without the profiler and the watch.
vell_component(rt_diag_frame SOURCES rt_diag_frame.cpp LIBS rt_vsync rt_log)
