# Start-up and the boot loop; the program description's main-thread values.
vell_component(rt_npdm SOURCES rt_npdm.cpp PURE)
vell_component(rt_boot SOURCES rt_boot.cpp LIBS rt_npdm rt_log SDL3::SDL3)
