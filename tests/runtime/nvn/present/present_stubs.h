// The presentation tests' neighbours (see present_stubs.cpp).
#pragma once

#include <cstdint>
#include <cstdio>

extern uint64_t g_stub_render_cpu;
extern bool g_stub_menu_open;
