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
// An unknown item of a flag list and a value that is not a number of the
// operand's kind ("error: invalid number [%s] in [%s]") are crit log
// records, which end the process with status 1. The version and usage
// texts go to `out` and `err`.
[[nodiscard]] args_result dd_parse_args(std::span<char* const> args, dd_opt& opt, std::FILE* out, std::FILE* err);

// Checks the names given with if= and of= before anything is opened. A name
// that cannot name anything (empty, a query without a path, a saved-session
// name without session or path, a name or path longer than the system takes)
// is a user error: "open [NAME] error: REASON" goes to `err` (the name
// masked and cut) and the answer is false.
[[nodiscard]] bool dd_check_names(const dd_opt& opt, std::FILE* err);

// Overwrites the secrets in the operands themselves (the process's argument
// memory, which `ps` and /proc/PID/cmdline show to every user): each byte of
// a password, a "key" value or a proxy's credentials becomes '*', every
// operand keeps its length. Call once the operands have been parsed into
// their own copies.
void dd_scrub_args(std::span<char* const> args);

// Prints the usage text.
void dd_print_usage(std::FILE* err);
