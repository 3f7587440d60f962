# The menu language and its translation tables (one data file per language
# here), and the per-script fallback fonts merged into the menus' atlases.
vell_component(i18n SOURCES i18n.cpp i18n_tables.cpp LIBS settings rt_log PURE)
vell_component(i18n_fonts SOURCES i18n_fonts.cpp LIBS imgui i18n rt_resource)
set_property(GLOBAL APPEND PROPERTY VELL_UI_COMPONENTS i18n i18n_fonts)
