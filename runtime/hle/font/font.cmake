# The shared fonts: the font files' reader (pure) and the service that places
# them in the HLE heap.
vell_component(hle_font_parse SOURCES hle_font_parse.cpp PURE)
vell_component(hle_font SOURCES hle_font.cpp LIBS hle_font_parse hle_heap hle_registry rt_resource settings rt_fatal rt_log)
