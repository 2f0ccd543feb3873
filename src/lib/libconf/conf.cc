// The settings store's public calls: format choice and dispatch to the
// format object.
#include <array>
#include <cctype>
#include <limits>
#include <mutex>
#include <new>

#include "libconf/conf_format.h"
#include "libconf/ini.h"
#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "conf";

// A fixed table of format records; a null slot is free. It stores the pointers only, so a
// registered record has to stay alive as long as the store is used.
struct registry {
    std::mutex mutex;
    std::array<const conf_format*, CONF_FORMAT_MAX> formats{};  // guarded by mutex
};

// Built on first use, so a format can be registered even while other static objects are still
// being initialised.
registry& the_registry() {
    static registry r;
    return r;
}

// The INI format registers itself on the first call of any loading function.
void register_builtin_formats() {
    // The static's initialiser runs once, and threads that arrive meanwhile wait for it, so no
    // load looks for a format before INI has been offered to the table.
    static const bool done = [] {
        (void)conf_register(&conf_ini_format);
        return true;
    }();
    (void)done;
}

const conf_format* format_for_name(std::string_view path) {
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    // Slots are asked in registration order and the first match wins. name_test runs with the
    // mutex held, so it must not call conf_register.
    for (const conf_format* f : r.formats)
        if (f && f->name_test(path)) return f;
    return nullptr;
}

const conf_format* format_for_type(int type) {
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    for (const conf_format* f : r.formats)
        if (f && f->type == type) return f;
    return nullptr;
}

}  // namespace

// What the opaque pointer given to callers stands for; it owns the format object, which does the
// real work of the calls below.
struct conf_store {
    const conf_format* format;
    std::unique_ptr<conf_object> object;
};

int conf_register(const conf_format* format) {
    if (!format) return QZ_ERR_PARAM;
    registry& r = the_registry();
    std::lock_guard lock(r.mutex);
    // The whole table is searched for the type before a slot is taken. Registering the same record
    // again succeeds, while a different record of the same type is refused.
    for (const conf_format* f : r.formats)
        if (f && f->type == format->type) return f == format ? QZ_OK : QZ_ERR_EXISTS;
    for (const conf_format*& f : r.formats) {
        if (!f) {
            f = format;
            return 0;
        }
    }
    // All CONF_FORMAT_MAX slots are taken.
    return QZ_ERR_NO_RESOURCES;
}

namespace {

conf_store* make_store(const conf_format* format, std::unique_ptr<conf_object> object) {
    // A load that failed in the format arrives as a null object and becomes a null store.
    if (!object) return nullptr;
    // Ownership leaves as a raw pointer; the caller gives it back through conf_free.
    return std::make_unique<conf_store>(conf_store{format, std::move(object)}).release();
}

// Common path of conf_load and conf_create_load, which differ only in the create flag handed to
// the format.
conf_store* load_path(std::string_view path, bool create, vperror* errp) {
    register_builtin_formats();
    const conf_format* format = format_for_name(path);
    if (!format) {
        // The path is a view that need not end in a null byte, hence the explicit length.
        LOGE(kTag, "no settings format for [%.*s]", static_cast<int>(path.size()), path.data());
        VPERROR_SET(errp, QZ_ERR_NOT_SUPPORTED, "no settings format for [%.*s]", static_cast<int>(path.size()),
                    path.data());
        return nullptr;
    }
    return make_store(format, format->load_file(path, create, errp));
}

}  // namespace

conf_store* conf_load(std::string_view path, vperror* errp) { return load_path(path, false, errp); }

conf_store* conf_create_load(std::string_view path, vperror* errp) { return load_path(path, true, errp); }

conf_store* conf_load_str(std::string_view text, int type, vperror* errp) {
    register_builtin_formats();
    // Text has no file name to test, so the caller names the format by its type number.
    const conf_format* format = format_for_type(type);
    if (!format) {
        LOGE(kTag, "type [%d] error", type);
        VPERROR_SET(errp, QZ_ERR_PARAM, "settings format type [%d] is not registered", type);
        return nullptr;
    }
    return make_store(format, format->load_text(text, errp));
}

// The local owner deletes the store, and the format object with it, on return; null is accepted.
void conf_free(conf_store* store) { std::unique_ptr<conf_store> owned(store); }

const char* conf_get_str(const conf_store* store, std::string_view section, std::string_view key, const char* def) {
    if (!store) return def;
    const std::string* value = store->object->get(section, key);
    // Points into the string the format object returned, without a copy, so the caller must not
    // free it. A key with an empty value gives "", not def.
    return value ? value->c_str() : def;
}

namespace {

// A fixed set of characters, so the result does not depend on the locale as isspace would.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// def is returned only when the store or the key is absent. A value that is present but blank,
// malformed or out of range gives 0 and a log line, so a caller cannot tell it from a real 0.
int32_t conf_get_int(const conf_store* store, std::string_view section, std::string_view key, int32_t def) {
    const char* raw = conf_get_str(store, section, key, nullptr);
    if (!raw) return def;
    const std::string_view text = trim(raw);
    if (text.empty()) {
        LOGW(kTag, "null str [%s]", raw);
        return 0;
    }
    std::string_view digits = text;
    const bool negative = digits.front() == '-';
    // Takes one sign only: "+-5" fails in the loop at its second sign.
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) {
        LOGW(kTag, "illegal char [%s]", raw);
        return 0;
    }
    // Accumulate as a negative number: its range holds INT32_MIN.
    constexpr int64_t lowest = std::numeric_limits<int32_t>::min();
    int64_t acc = 0;
    bool overflow = false;
    for (char c : digits) {
        // The whole text has to be digits: "12k" gives 0, not 12.
        if (c < '0' || c > '9') {
            LOGW(kTag, "illegal char [%s]", raw);
            return 0;
        }
        // Once out of range, adding stops, which keeps acc from overflowing 64 bits on a long run
        // of digits. The loop still goes on, so a bad character later in the text is reported as
        // such.
        if (!overflow) {
            acc = acc * 10 - (c - '0');
            if (acc < lowest) overflow = true;
        }
    }
    // 2147483648 and -2147483648 both end with acc at the lowest value, but only the negative one
    // fits in 32 bits.
    if (!overflow && !negative && acc == lowest) overflow = true;
    if (overflow) {
        LOGE(kTag, "value [%s] is out of the 32-bit range", raw);
        return 0;
    }
    // acc already has the sign of a negative value; a positive one is turned round, which fits
    // because the lowest value was ruled out above.
    return static_cast<int32_t>(negative ? acc : -acc);
}

int conf_set_str(conf_store* store, std::string_view section, std::string_view key, std::string_view value) {
    if (!store) return QZ_ERR_PARAM;
    return store->object->set(section, key, value);
}

int conf_set_int(conf_store* store, std::string_view section, std::string_view key, int32_t value) {
    // Written in plain decimal, the form conf_get_int reads back. A null store is refused by
    // conf_set_str.
    return conf_set_str(store, section, key, std::to_string(value));
}

std::vector<std::string> conf_sections(const conf_store* store) {
    // A null store looks the same as one without sections.
    return store ? store->object->sections() : std::vector<std::string>{};
}

bool conf_section_exists(const conf_store* store, std::string_view section) {
    return store && store->object->section_exists(section);
}

std::vector<std::string> conf_keys(const conf_store* store, std::string_view section) {
    return store ? store->object->keys(section) : std::vector<std::string>{};
}

// Collects the values whose keys are all digits, in the order the format object lists the keys,
// not sorted by number: of the keys "2", "name" and "1", in that order, it returns the values of
// "2" and "1".
std::vector<std::string> conf_array(const conf_store* store, std::string_view section) {
    std::vector<std::string> values;
    if (!store) return values;
    for (const std::string& key : store->object->keys(section)) {
        // An empty key has no character for the loop to reject, so it is ruled out here.
        bool numbered = !key.empty();
        for (char c : key) numbered = numbered && c >= '0' && c <= '9';
        if (!numbered) continue;
        if (const std::string* v = store->object->get(section, key)) values.push_back(*v);
    }
    return values;
}

int conf_del_section(conf_store* store, std::string_view section) {
    // The calls that change the store report a null one as a parameter error, unlike the listing
    // calls above, which return nothing.
    return store ? store->object->del_section(section) : QZ_ERR_PARAM;
}

int conf_del_key(conf_store* store, std::string_view section, std::string_view key) {
    return store ? store->object->del_key(section, key) : QZ_ERR_PARAM;
}

int conf_rename_section(conf_store* store, std::string_view old_name, std::string_view new_name) {
    return store ? store->object->rename_section(old_name, new_name) : QZ_ERR_PARAM;
}

int conf_rename_key(conf_store* store, std::string_view section, std::string_view old_key,
                    std::string_view new_key) {
    return store ? store->object->rename_key(section, old_key, new_key) : QZ_ERR_PARAM;
}

int conf_save(conf_store* store, vperror* errp) {
    if (!store) {
        // Unlike the editing calls, a save also describes a null store in errp.
        VPERROR_SET(errp, QZ_ERR_PARAM, "no settings store");
        return QZ_ERR_PARAM;
    }
    return store->object->save(errp);
}
