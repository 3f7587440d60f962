// The lookup tests fill preparation tables of their own (exec_lookup_test.cpp);
// the lock that guards them comes with the tables, so it is theirs too.
#include "nvn/shader/prep_table.h"

pthread_mutex_t prep_lock = PTHREAD_MUTEX_INITIALIZER;
