// The operating system's text for an error number. Below everything else
// (the log facility uses it for its "errno" suffix), so it logs nothing.
// Any thread may call these.
#pragma once

#include <cstddef>

// The system's text for an error number ("ok" for 0). The returned text is
// thread-local and valid until the next call on the same thread; errno is
// left as it was.
const char* os_errno_str(int os_errno);
const char* os_last_errno_str();
// Copies the text into buf (trailing white space stripped), or
// "unkown os_errno=%u (0x%x)" when the system has none; returns buf.
char* os_errno_str_buf(int os_errno, char* buf, std::size_t size);
