# Start-up and the boot loop; the program description's main-thread values.
vell_component(rt_npdm SOURCES rt_npdm.cpp PURE)
# What the core keeps of a boot: the reboot request, and the game's RomFS
# folder with the file system's check of it.
vell_component(rt_reboot SOURCES rt_reboot.cpp LIBS rt_log)
vell_component(rt_romfs SOURCES rt_romfs.cpp PURE)
vell_component(rt_boot SOURCES rt_boot.cpp LIBS rt_npdm rt_log SDL3::SDL3)
