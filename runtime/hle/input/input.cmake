# Input: the script texts as a pure unit (input_script_parse); the bindings
# and their capture, the host input state, cursor, rumble, the scripts'
# per-frame step, and the controller and settings services with the game's
# pad record (hle_input).
vell_component(input_script_parse SOURCES input_script_parse.cpp PURE)
vell_component(hle_input SOURCES
  bind_tables.cpp bind_capture.cpp input_clock.cpp input_state.cpp input_cursor.cpp input_rumble.cpp
  input_script.cpp
  hle_hid.cpp hle_hid_applet.cpp hle_hid_npad.cpp hle_hid_sys.cpp hle_set.cpp hle_set_sys.cpp
  LIBS input_script_parse ipc kernel_objects hle_registry rt_dispatch rt_diag rt_diag_frame rt_display rt_time settings rt_log
  SDL3::SDL3 Threads::Threads)
