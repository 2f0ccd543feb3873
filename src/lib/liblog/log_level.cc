// Level table and the format-flag list.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "liblog/log_impl.h"

namespace qzlog {
namespace {

// Bounds of the table below, which needs one row per level in level order, since level_of
// subtracts kFirst to find the row.
constexpr int kFirst = LOG2_CRIT;
constexpr int kLast = LOG2_VERB;

// Indexed by level - 2.
constexpr level_info kLevels[] = {
    {"crit", "CRIT", "crit", 2, "\033[01;07;31m"},
    {"err", "ERROR", "error", 3, "\033[01;31m"},
    {"warn", "WARN", "warn", 4, "\033[01;33m"},
    {"noti", "NOTI", "notice", 5, "\033[07;37m"},
    {"info", "INFO", "info", 6, nullptr},
    {"dbg", "DEBUG", "debug", 7, "\033[36m"},
    {"verb", "VERB", "debug", 7, "\033[32m"},
};

}  // namespace

// Level 3 gives index 1, the "err" row. The range check covers both ends, so the -1 stored for a
// bad level name yields null instead of an index before the table.
const level_info* level_of(int level) {
    if (level < kFirst || level > kLast) return nullptr;
    return &kLevels[level - kFirst];
}

}  // namespace qzlog

// Matches the settings name exactly, case included: "warn" gives 4, while "WARN" and "debug" give
// -1. The loop stays within the table, so level_of cannot return null here.
int log2_level_from_name(const char* name) {
    if (!name) return -1;
    for (int level = LOG2_CRIT; level <= static_cast<int>(LOG2_VERB); ++level) {
        if (std::strcmp(qzlog::level_of(level)->name, name) == 0) return level;
    }
    return -1;
}

// Starts from colour alone, not from the context's current flags: "time|no_colour" yields just the
// time bit, and null yields just colour.
uint32_t log_flags_2_int(const char* text) {
    uint32_t flags = LOG2_F_COLOUR;
    if (!text) return flags;
    std::string_view rest(text);
    while (true) {
        std::size_t bar = rest.find('|');
        // Without a further bar the count is npos, so the token is all the remaining text.
        std::string_view tok = rest.substr(0, bar);
        if (tok.empty()) {
            // "a||b" or an empty list: nothing to set
        } else if (tok == "no_colour") {
            flags &= ~LOG2_F_COLOUR;
        } else if (tok == "time") {
            flags |= LOG2_F_TIME;
        } else if (tok == "time_ms") {
            // "time" wins when both are named, so naming time_ms after time
            // drops the earlier "time".
            flags &= ~(LOG2_F_TIME | LOG2_F_TIME_MS);
            flags |= LOG2_F_TIME_MS;
        } else if (tok == "func") {
            flags |= LOG2_F_FUNC;
        } else if (tok == "tid") {
            flags |= LOG2_F_TID;
        } else if (tok == "tid_name") {
            flags |= LOG2_F_TID_NAME;
        } else if (tok == "file") {
            flags |= LOG2_F_FILE | LOG2_F_FILE_BASE;
        } else {
            // The token is a slice without its own NUL, hence the explicit length. Unknown names
            // are skipped and the rest still apply.
            std::fprintf(stderr, "Invalid tags: [%.*s]\n", static_cast<int>(tok.size()), tok.data());
        }
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return flags;
}
