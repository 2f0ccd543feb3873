// Chained read and write requests: many byte ranges of one device in one
// call (BLOCK_CHAIN_READ / BLOCK_CHAIN_WRITE of the block layer, and what a
// remote device hands to its server).
//
// Wire formats, all numbers little-endian, no padding:
//   read request   base(int64) { off(int32) len(int32) }*
//   read result    { n(int32) n bytes }*         ends after the last entry
//                                                or the first with n < len
//   write request  base(int64) { off(int32) len(int32) len bytes }*
//   write result   { n(int32) }*                 ends after the last entry
//                                                or the first written short
// Entry offsets are relative to base; base is the device offset the caller
// uses for plain transfers, so a chained transfer and the same ranges moved
// one by one touch the same bytes.
//
// Everything that arrives here is untrusted: a request comes from the
// caller of a device (or over the network), a result from the device that
// answered. The parsers check a whole record before anyone acts on it and
// reject it with a status -1 and a message that names the offending value
// and its limit; nothing is read or written outside the spans given.
//
// All functions are reentrant; they keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "libpal/comm/comm.h"

// ---- Wire layout ----------------------------------------------------------

// Head of every request.
struct chain_wire_head {
    int64_t base;
};
// One entry header of a request (followed by `len` data bytes in a write
// request).
struct chain_wire_entry {
    int32_t off;
    int32_t len;
};
static_assert(sizeof(chain_wire_head) == 8, "request head is 8 bytes on the wire");
static_assert(sizeof(chain_wire_entry) == 8, "entry header is 8 bytes on the wire");

inline constexpr size_t CHAIN_HEAD_SIZE = sizeof(chain_wire_head);
inline constexpr size_t CHAIN_ENTRY_SIZE = sizeof(chain_wire_entry);
// The count that precedes each answered entry of a read result, and each
// word of a write result.
inline constexpr size_t CHAIN_COUNT_SIZE = sizeof(int32_t);

// Results are returned as an int by the block layer's control call, so no
// result may be longer than this, whatever result area the caller offers.
inline constexpr uint64_t CHAIN_RES_MAX = INT32_MAX;

void chain_put_le32(uint8_t* p, int32_t v);
void chain_put_le64(uint8_t* p, int64_t v);
[[nodiscard]] int32_t chain_get_le32(const uint8_t* p);
[[nodiscard]] int64_t chain_get_le64(const uint8_t* p);

// ---- Builders ---------------------------------------------------------------
// The range chain builds its requests incrementally in a buffer it owns;
// these put one piece at a time. The caller checks the room first (each
// returns the new used length, or 0 when the piece does not fit).

// Starts a request: the base at offset 0. 8, or 0 when buf is too small.
[[nodiscard]] size_t chain_req_begin(std::span<uint8_t> buf, int64_t base);
// Appends a read entry at `used`.
[[nodiscard]] size_t chain_req_add_read(std::span<uint8_t> buf, size_t used, int32_t off, int32_t len);
// Appends a write entry with its data at `used`; data.size() must fit int32.
[[nodiscard]] size_t chain_req_add_write(std::span<uint8_t> buf, size_t used, int32_t off,
                                         std::span<const uint8_t> data);

// ---- Request parsers (the executing side) ------------------------------------

// One entry of a checked request. `dev_off` = base + off, known not to
// overflow together with len; `data` is the entry's bytes in a write
// request (a view into the request) and empty in a read request.
struct chain_entry {
    int32_t off = 0;
    int32_t len = 0;
    int64_t dev_off = 0;
    std::span<const uint8_t> data;
};
struct chain_request {
    int64_t base = 0;
    std::vector<chain_entry> entries;
};

// Checks a read request completely against the result area it will be
// answered in (res_size bytes, of which at most CHAIN_RES_MAX are used):
// the head, whole entries only, lengths and offsets >= 0, no offset
// overflow, and room for every entry's count and bytes. 0, or -1 with errp
// filled (status -1) and one err log line.
[[nodiscard]] int chain_read_req_parse(std::span<const uint8_t> req, uint64_t res_size, chain_request& out,
                                       vperror* errp);
// The same for a write request: whole entry headers, data that stays
// inside the request, and room for one result word per entry.
[[nodiscard]] int chain_write_req_parse(std::span<const uint8_t> req, uint64_t res_size, chain_request& out,
                                        vperror* errp);

// ---- Result parsers (the requesting side) --------------------------------------

// One answered entry of a read result: its count and its bytes (a view
// into the result).
struct chain_read_item {
    int32_t n = 0;
    std::span<const uint8_t> data;
};

// Checks a read result against the lengths the request asked for (`want`,
// in request order): every entry complete, 0 <= n <= its length, nothing
// after the first short entry, not more entries than asked, and no entry
// missing unless a short one ended the result. 0, or -1 with errp filled.
[[nodiscard]] int chain_read_res_parse(std::span<const uint8_t> res, std::span<const int32_t> want,
                                       std::vector<chain_read_item>& out, vperror* errp);
// Checks a write result against the lengths sent: whole words, 0 <= n <=
// the length sent, nothing after the first short word, no word missing
// unless a short one ended the result. 0, or -1 with errp filled.
[[nodiscard]] int chain_write_res_parse(std::span<const uint8_t> res, std::span<const int32_t> sent,
                                        std::vector<int32_t>& out, vperror* errp);

// ---- Executors ---------------------------------------------------------------

// What a device that accepts chained requests runs them on: its plain
// positional read and write (bytes, fewer only at the end of the data or on
// a short write; -1 on failure) at the offsets of the request, and an
// error fetch that copies the device's last failure into an error record.
struct file_chain_fns {
    std::function<int64_t(void* buf, size_t len, int64_t off)> pread;
    std::function<int64_t(const void* buf, size_t len, int64_t off)> pwrite;
    std::function<void(vperror* errp)> last_error;
};

// Executes a chained read request into `res`: the result's length, or -1
// with errp filled. The request is checked completely before the first
// read; a short read ends the result.
[[nodiscard]] int64_t file_chain_cpread_buf(const file_chain_fns& fns, std::span<const uint8_t> req,
                                            std::span<uint8_t> res, vperror* errp);
// Executes a chained write request: the result's length (4 per entry
// answered), or -1 with errp filled. A malformed request writes nothing; a
// short write ends the result.
[[nodiscard]] int64_t file_chain_cpwrite_buf(const file_chain_fns& fns, std::span<const uint8_t> req,
                                             std::span<uint8_t> res, vperror* errp);
