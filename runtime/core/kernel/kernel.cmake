# Kernel objects and handles, guest threads, kernel calls and guest time.
find_package(Threads REQUIRED)
vell_component(kernel_objects SOURCES kernel_objects.cpp LIBS loader plat_mem rt_dispatch rt_fatal rt_log Threads::Threads)
vell_component(kernel_thread SOURCES kernel_thread.cpp
  LIBS kernel_objects hle_registry rt_dispatch plat_clock plat_mem rt_fatal rt_log Threads::Threads)
vell_component(kernel_svc SOURCES kernel_svc.cpp LIBS kernel_thread kernel_objects rt_time rt_vsync plat_clock plat_mem rt_fatal rt_log)
vell_component(rt_time SOURCES rt_time.cpp LIBS plat_clock PURE)
