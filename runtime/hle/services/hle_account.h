// The account service's fixed user, shared with the applet manager's
// preselected-user launch parameter.
#pragma once

#include <cstdint>

enum { ACC_PROFILE_BASE_SIZE = 56 };
#define ACC_NICKNAME "Corv"

// "CorvHost" followed by the little-endian u64 0x0100000000000001.
void acc_user_id(uint8_t out[16]);
// User id, last edit time 1600000000, the nickname, zeros.
void acc_profile_base(uint8_t out[ACC_PROFILE_BASE_SIZE]);
