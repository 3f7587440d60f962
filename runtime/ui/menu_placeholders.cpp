// Weak stand-ins for the menu's later neighbours (see menu_placeholders.h).
#include "ui/menu_placeholders.h"
