# IPC: the message format (pure), sessions, domains and the service manager.
vell_component(ipc_msg SOURCES ipc_msg.cpp PURE)
vell_component(ipc SOURCES ipc.cpp LIBS ipc_msg rt_log)
