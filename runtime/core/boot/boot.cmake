# What the core keeps of a boot: the reboot request, and the game's RomFS
# folder with the file system's check of it.
vell_component(rt_reboot SOURCES rt_reboot.cpp LIBS rt_log)
vell_component(rt_romfs SOURCES rt_romfs.cpp PURE)
