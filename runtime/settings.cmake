vell_component(settings SOURCES settings.cpp LIBS rt_log)
