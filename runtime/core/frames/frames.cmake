# What the display service, the window and the present path tell the layers
# below them (the vsync ticks and handle, the game's presents, the window's
# focus), and the frame pacer's hitch notices from below.
vell_component(rt_vsync SOURCES rt_vsync.cpp PURE)
vell_component(rt_display SOURCES rt_display.cpp PURE)
vell_component(rt_hitch SOURCES rt_hitch.cpp PURE)
