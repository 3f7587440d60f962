# Platform layer: the log, start-up, child processes, careful file operations,
# the guest address range with its write watch, and the clocks.
find_package(Threads REQUIRED)
vell_component(rt_log SOURCES rt_log.cpp PURE)
vell_component(plat_files SOURCES plat_files.cpp LIBS rt_log)
vell_component(plat_proc SOURCES plat_proc.cpp LIBS rt_log)
vell_component(plat_log SOURCES plat_log.cpp LIBS plat_files rt_log)
vell_component(plat_start SOURCES plat_start.cpp LIBS plat_log plat_files rt_log ${CMAKE_DL_LIBS})
vell_component(plat_mem SOURCES plat_mem.cpp LIBS rt_log ${CMAKE_DL_LIBS})
vell_component(plat_clock SOURCES plat_clock.cpp LIBS rt_log Threads::Threads PURE)
