# The boot loop: from the start screen to the game's main thread, and back at
# every reboot.
vell_component(rt_boot SOURCES rt_boot.cpp LIBS rt_play_lock rt_npdm rt_log SDL3::SDL3)
# One game at a time on a data folder.
vell_component(rt_play_lock SOURCES rt_play_lock.cpp LIBS plat_proc rt_crash rt_log SDL3::SDL3)
