// The INI dictionary: entries in slots, in insertion order.
//
// A section is an entry whose key is the section name and whose value is
// null; a key of a section is stored as section name, tab, key name. Each
// entry carries the comment and blank lines that preceded it in its file.
//
// Invariants: count() == number of occupied slots <= capacity(); capacity()
// starts at 128 (or a larger requested size) and doubles when an insertion
// finds every slot taken. A new key goes to the first free slot at or after
// slot count(), wrapping to 0, so without deletions slot order is insertion
// order, which is also the order of listing and writing.
//
// Not thread-safe: one thread at a time, like the store that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One-at-a-time hash over the key's bytes taken as signed characters.
uint32_t ini_hash(std::string_view key);

class ini_dict {
public:
    static constexpr std::size_t initial_capacity = 128;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    struct entry {
        std::string key;
        std::optional<std::string> value;  // null for a section entry
        std::string comment;                // empty: no comment
        uint32_t hash = 0;
    };

    explicit ini_dict(std::size_t capacity = initial_capacity);

    std::size_t count() const { return count_; }
    std::size_t capacity() const { return slots_.size(); }
    std::span<const std::unique_ptr<entry>> slots() const { return slots_; }

    // Slot of the key, or npos. Compares the hash first, then the text.
    std::size_t find(std::string_view key) const;
    const entry* get(std::string_view key) const;

    // An existing key gets the new value and keeps its place; a non-empty
    // comment is appended to its comment so that no comment line is lost. A
    // new key takes the next free slot. May throw std::bad_alloc.
    void set(std::string_view key, std::optional<std::string_view> value, std::string_view comment = {});
    // true when the key was there.
    bool erase(std::string_view key);
    // Gives the entry in `slot` a new key text, keeping value, comment and
    // place. The caller makes sure the new key is not taken.
    void rekey(std::size_t slot, std::string new_key);

    // Comment and blank lines after the last entry.
    std::string trailing_comment;

private:
    // Entries live on the heap so that texts handed out stay where they are
    // when the slot table doubles.
    std::vector<std::unique_ptr<entry>> slots_;
    std::size_t count_ = 0;
};
