// Operand parsing of the front end: turns key=value operands into the job
// options record. Runs on the main thread before any job state exists.
#pragma once

#include <cstdio>
#include <span>

#include "libdd/dd_opt.h"

enum class args_result {
    ok,       // the record is complete: run the job
    version,  // "-v" alone: the version was printed, exit 0
    usage,    // operand error: the usage text was printed, exit 1
};

// Parses argv[1..] into opt (which holds its defaults already). Later
// operands overwrite earlier ones; conv, iflag, oflag and status add bits.
// An unknown item of a flag list is a crit log record, which ends the
// process with status 1. The version and usage texts go to `out` and `err`.
[[nodiscard]] args_result dd_parse_args(std::span<char* const> args, dd_opt& opt, std::FILE* out, std::FILE* err);

// Prints the usage text.
void dd_print_usage(std::FILE* err);
