// Keeping the system awake while a job runs.
//
// Requests are counted: the system may sleep again once every request has
// been released. This platform offers no sleep inhibitor to this program
// (no session manager is reachable), so the calls only log at dbg level.
// Any thread may call; the count is locked.
#pragma once

// Asks the system not to sleep; who names the requester in the log. 0.
[[nodiscard]] int os_disable_hibernate_request(const char* who);
// Releases one request; extra releases are ignored.
void os_disable_hibernate_release();
