# Platform layer: start-up, logs, child processes and careful file operations.
vell_component(plat_files SOURCES plat_files.cpp LIBS rt_log)
vell_component(plat_proc SOURCES plat_proc.cpp LIBS rt_log)
vell_component(plat_log SOURCES plat_log.cpp LIBS plat_files rt_log)
vell_component(plat_start SOURCES plat_start.cpp LIBS plat_log plat_files rt_log ${CMAKE_DL_LIBS})
