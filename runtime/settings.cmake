# A parser of its own file, away from the guest range: PURE (ASan and fuzz variants).
vell_component(settings SOURCES settings.cpp LIBS rt_log PURE)
