// Soft assertion of the block buffers: a failed check is logged at level
// err as "expr[<expr>]: chk_assert failed\n" with a stack dump of the
// calling thread, and the caller then fails its call. Stateless; any thread.
#pragma once

// Logs the failed expression and the stack; always returns false.
bool pal_chk_assert_failed(const char* expr, const char* file, int line, const char* func);

#define PAL_CHK_ASSERT(expr) ((expr) ? true : pal_chk_assert_failed(#expr, __FILE__, __LINE__, __func__))
