# Stand-ins for the neighbours of the HLE functions (weak, replaced by the real ones).
vell_component(placeholders_hle SOURCES placeholders_hle.cpp)
