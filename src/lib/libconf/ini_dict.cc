/*
 * Stores entries in a vector of heap-allocated slots and finds them by scanning it; `get`, `set`
 * and `erase` all start from `find`. The hash stored in an entry only speeds up that comparison
 * and never selects a slot, so it must match the key text whenever the key changes. Erasing leaves
 * an empty slot behind, which a later insertion may fill.
 */
#include "libconf/ini_dict.h"

#include <utility>

uint32_t ini_hash(std::string_view key) {
    uint32_t hash = 0;
    for (char c : key) {
        // Signed characters: bytes from 0x80 up add as negative values, as
        // they did in the files written by earlier versions of this program.
        hash += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        hash += hash << 10;
        hash ^= hash >> 6;
    }
    hash += hash << 3;
    hash ^= hash >> 11;
    hash += hash << 15;
    return hash;
}

ini_dict::ini_dict(std::size_t capacity) : slots_(capacity < initial_capacity ? initial_capacity : capacity) {}

std::size_t ini_dict::find(std::string_view key) const {
    const uint32_t hash = ini_hash(key);
    // Holes left by `erase` can lie between entries, so the scan skips empty slots and does not
    // stop at them.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const auto& slot = slots_[i];
        if (slot && slot->hash == hash && slot->key == key) return i;
    }
    return npos;
}

const ini_dict::entry* ini_dict::get(std::string_view key) const {
    const std::size_t i = find(key);
    return i == npos ? nullptr : slots_[i].get();
}

void ini_dict::set(std::string_view key, std::optional<std::string_view> value, std::string_view comment) {
    if (const std::size_t i = find(key); i != npos) {
        entry& e = *slots_[i];
        if (value)
            e.value = std::string(*value);  // copied first: it may view the old value
        else
            e.value.reset();
        e.comment.append(comment);
        return;
    }
    auto fresh = std::make_unique<entry>(entry{std::string(key),
                                               value ? std::optional<std::string>(*value) : std::nullopt,
                                               std::string(comment), ini_hash(key)});
    // With 128 of 128 slots taken the table grows to 256 and the new key lands in slot 128.
    if (count_ == slots_.size()) slots_.resize(slots_.size() * 2);
    // count_ < capacity here, so a free slot exists.
    std::size_t i = count_;
    while (slots_[i]) i = (i + 1) % slots_.size();
    // After erasing slot 1 of three entries, the search starts at slot 2, finds it taken and uses
    // slot 3.
    slots_[i] = std::move(fresh);
    ++count_;
}

bool ini_dict::erase(std::string_view key) {
    const std::size_t i = find(key);
    if (i == npos) return false;
    slots_[i].reset();
    --count_;
    return true;
}

void ini_dict::rekey(std::size_t slot, std::string new_key) {
    entry& e = *slots_.at(slot);
    // Hashed before the move below, which leaves `new_key` without its text. The slot must be
    // occupied.
    e.hash = ini_hash(new_key);
    e.key = std::move(new_key);
}
