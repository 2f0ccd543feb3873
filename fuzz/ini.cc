// Feeds arbitrary bytes to the INI reader, then drives every read and edit
// call over what it produced and renders the store to a file and back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "libconf/ini.h"
#include "liblog/log2.h"

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const std::size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// In memory-backed /dev/shm when there is one: a disk file makes every run
// wait for the file system. Removed when the fuzzer exits.
char g_scratch[64];

const char* scratch_file() {
    if (!g_scratch[0]) {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::snprintf(g_scratch, sizeof g_scratch, "%s/qz_fuzz_ini_%d.ini", dir, static_cast<int>(getpid()));
        std::atexit([] { unlink(g_scratch); });
    }
    return g_scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        (void)log2_set_level(nullptr, "crit");
        return true;
    }();
    (void)quiet;

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    conf_ptr store(conf_load_str(text));
    if (!store) return 0;

    for (const std::string& section : conf_sections(store.get())) {
        for (const std::string& key : conf_keys(store.get(), section)) {
            (void)conf_get_str(store.get(), section, key, nullptr);
            (void)conf_get_int(store.get(), section, key, -1);
        }
        (void)conf_array(store.get(), section);
    }
    (void)conf_keys(store.get(), "");

    // Round trip through a real file: what was saved must load again.
    {
        FILE* f = std::fopen(scratch_file(), "wb");
        if (!f) return 0;
        std::fclose(f);
    }
    conf_ptr file_store(conf_load(scratch_file()));
    if (file_store) {
        struct kept {
            std::string section, key, value;
        };
        std::vector<kept> set;
        for (const std::string& section : conf_sections(store.get()))
            for (const std::string& key : conf_keys(store.get(), section)) {
                const char* v = conf_get_str(store.get(), section, key, "");
                if (conf_set_str(file_store.get(), section, key, v) == 0) set.push_back({section, key, v});
            }
        if (conf_save(file_store.get()) == 0) {
            conf_ptr again(conf_load(scratch_file()));
            if (!again) __builtin_trap();
            // Every value reads back, blanks around it aside, unless it needed
            // quoting and holds both kinds of quote.
            for (const kept& k : set) {
                const char* got = conf_get_str(again.get(), k.section, k.key, nullptr);
                if (!got) __builtin_trap();
                const bool both = k.value.find('"') != std::string::npos && k.value.find('\'') != std::string::npos;
                if (!both && got != k.value && got != trim(k.value)) __builtin_trap();
            }
        }
    }

    // Edits on whatever names the input contained.
    const auto sections = conf_sections(store.get());
    if (!sections.empty()) {
        const std::string& first = sections.front();
        (void)conf_set_str(store.get(), first, "fz", text.substr(0, 16));
        (void)conf_rename_section(store.get(), first, first + "_r");
        (void)conf_del_key(store.get(), first + "_r", "fz");
        (void)conf_del_section(store.get(), sections.back());
    }
    return 0;
}
