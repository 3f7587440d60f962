# Start-up and the boot loop.
vell_component(rt_boot SOURCES rt_boot.cpp LIBS rt_log SDL3::SDL3)
