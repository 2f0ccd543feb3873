// The rescue map of a copy job (map=): which byte ranges of the source have
// been read, which failed and which are still untried, in the mapfile
// format of GNU ddrescue, so that either tool can continue the other's
// rescue.
//
// The map covers [0, size) of the source without gaps or overlaps; adjacent
// areas always differ in status. Positions are source offsets in bytes.
// Not thread safe: one job thread owns it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Area states, as the mapfile writes them.
enum : char {
    RM_NON_TRIED = '?',
    RM_NON_TRIMMED = '*',
    RM_NON_SCRAPED = '/',
    RM_BAD = '-',
    RM_FINISHED = '+',
};

struct rescue_area {
    int64_t pos = 0;
    int64_t size = 0;
    char status = RM_NON_TRIED;
    int64_t end() const { return pos + size; }
    bool operator==(const rescue_area&) const = default;
};

class rescue_map {
public:
    // A new rescue: all of [0, size) non-tried.
    explicit rescue_map(int64_t size = 0);

    // Reads mapfile text. Comments start with '#' at the start of a line or
    // after a blank; numbers are C++ integer constants (decimal, 0x hex, 0
    // octal). False with *why naming the line and the value that is wrong.
    static bool parse(std::string_view text, rescue_map* out, std::string* why);
    // Reads the file at `path`: 1 when read, 0 when there is no such file,
    // -1 when it cannot be read or parsed (*why says which and where).
    static int load(const std::string& path, rescue_map* out, std::string* why);

    // The mapfile text: `heading` (comment lines, each ending in '\n'), the
    // status line and the areas.
    std::string text(std::string_view heading = {}) const;
    // Replaces `path` atomically: a new file beside it, flushed, renamed
    // over it, the folder flushed. A crash leaves the old map or the new
    // one, never a mixture. False with *why on failure (the old map stays).
    bool save(const std::string& path, std::string_view heading, std::string* why) const;

    int64_t size() const { return size_; }
    // The first area of `status` that ends after `from`, cut to start at
    // `from` at the earliest; none when there is no such area.
    std::optional<rescue_area> next(char status, int64_t from) const;
    // The same, searching backwards: the last area of `status` that starts
    // before `before`, cut to end there at the latest.
    std::optional<rescue_area> prev(char status, int64_t before) const;
    // Sets [pos, pos+len) (clipped to the map) to `status`.
    void mark(int64_t pos, int64_t len, char status);
    // Bytes and areas in `status`.
    int64_t total(char status) const;
    int64_t count(char status) const;
    // Every area, in order.
    std::vector<rescue_area> areas() const;

    // The status line: where the rescue is, what it does ('?', '*', '/',
    // '-', '+', or 'F' and 'G' of ddrescue's other modes) and the pass.
    int64_t current_pos = 0;
    char current_status = RM_NON_TRIED;
    int current_pass = 1;

private:
    struct span_end {
        int64_t end;
        char status;
    };
    // Splits the area holding `at` so that an area starts there.
    void split(int64_t at);
    // Joins the area starting at `pos` with equal neighbours.
    void merge_around(int64_t pos);

    int64_t size_ = 0;
    std::map<int64_t, span_end> areas_;  // by start position
};
