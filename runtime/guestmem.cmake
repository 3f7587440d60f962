# Guest address range, HLE heap, platform clocks and guest time.
find_package(Threads REQUIRED)
vell_component(plat_mem SOURCES plat_mem.cpp LIBS rt_log ${CMAKE_DL_LIBS})
vell_component(hle_heap SOURCES hle_heap.cpp LIBS plat_mem rt_fatal)
vell_component(plat_clock SOURCES plat_clock.cpp LIBS rt_log Threads::Threads PURE)
vell_component(rt_time SOURCES rt_time.cpp LIBS plat_clock PURE)
