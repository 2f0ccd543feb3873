// Log settings from an INI section: the part of the log facility that reads
// the settings store (link target "log_conf", above libconf). Programs that
// configure logging from a file use it; everything else logs through
// liblog/log2.h alone.
#pragma once

#include "liblog/log2.h"

// Loads settings into the default context from an INI file (type "ini_file",
// conf is its path) or from INI text (type "ini_str", conf is the text),
// section "log", or "log_<suffix>" when suffix is not null. Keys: debug,
// level, flags, syslog, bsvlog, file_dir, file_mode, file, max_num_file,
// key, file_size, applied in that order. A failed load is reported on the
// standard error stream when diagnostics are on; the context is returned in
// every case.
log2_ctx* log2_init_imp(const char* type, const char* conf, const char* suffix);

// log2_init_imp for any context (null: the default one).
log2_ctx* log2_init_ctx(log2_ctx* ctx, const char* type, const char* conf, const char* suffix);
