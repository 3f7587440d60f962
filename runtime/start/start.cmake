# The boot loop: from the start screen to the game's main thread, and back at
# every reboot.
vell_component(rt_boot SOURCES rt_boot.cpp LIBS rt_npdm rt_log SDL3::SDL3)
