// Thread identity: the registered name and numeric id of the calling thread.
// Names are per thread (thread-local); any thread may call these.
#pragma once

#include <cstdint>

// Registers a name for the calling thread (also given to the system, cut to
// its 15-character limit). A null name clears it.
void os_thread_set_name(const char* name);
// The name registered for the calling thread, or null when none is.
const char* os_thread_get_name();
// The system's numeric id of the calling thread.
uint64_t os_thread_id();
