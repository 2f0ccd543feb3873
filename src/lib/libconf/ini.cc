// The INI format of the settings store: reading, editing and writing INI
// files while keeping their comment lines.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libconf/conf_format.h"
#include "libconf/ini.h"
#include "libconf/ini_dict.h"
#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "conf";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The longest physical line, without its line end, that fits the line buffer
// together with the line end and the terminating NUL of the C reader whose
// files we read.
constexpr std::size_t kMaxContent = CONF_INI_LINE_SIZE - 2;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view rtrim(std::string_view s) {
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return rtrim(s);
}

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    s.remove_prefix(s.size() - suffix.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

std::string section_prefix(std::string_view section) {
    std::string prefix(section);
    prefix += '\t';
    return prefix;
}

std::string entry_key(std::string_view section, std::string_view key) {
    std::string k = section_prefix(section);
    k += key;
    return k;
}

// ---- Reading ---------------------------------------------------------------

enum class line_status { line, last_line, too_long, end, error };

// Physical lines of a settings source, a UTF-8 byte-order mark at the start
// skipped. `read` stores a line without its "\n"; a line longer than
// max_len bytes is not stored and reported as too long.
class line_source {
public:
    virtual ~line_source() = default;
    virtual line_status read(std::string& out, std::size_t max_len) = 0;
};

class text_source final : public line_source {
public:
    explicit text_source(std::string_view text) : rest_(text) {
        if (rest_.starts_with(kBom)) rest_.remove_prefix(kBom.size());
    }

    line_status read(std::string& out, std::size_t max_len) override {
        out.clear();
        if (rest_.empty()) return line_status::end;
        const std::size_t nl = rest_.find('\n');
        const std::size_t len = nl == std::string_view::npos ? rest_.size() : nl;
        if (len > max_len) return line_status::too_long;
        out.assign(rest_.substr(0, len));
        if (nl == std::string_view::npos) {
            rest_ = {};
            return line_status::last_line;
        }
        rest_.remove_prefix(nl + 1);
        return line_status::line;
    }

private:
    std::string_view rest_;
};

struct file_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Reads byte by byte so that a line never costs more than the line limit,
// whatever the file holds.
class file_source final : public line_source {
public:
    explicit file_source(std::FILE* f) : file_(f) {}

    line_status read(std::string& out, std::size_t max_len) override {
        out.clear();
        if (!bom_checked_) skip_bom();
        bool any = false;
        for (;;) {
            const int c = next();
            if (c == EOF) {
                if (std::ferror(file_)) return line_status::error;
                return any ? line_status::last_line : line_status::end;
            }
            any = true;
            if (c == '\n') return line_status::line;
            if (out.size() == max_len) return line_status::too_long;
            out.push_back(static_cast<char>(c));
        }
    }

private:
    void skip_bom() {
        bom_checked_ = true;
        for (char b : kBom) {
            const int c = std::fgetc(file_);
            if (c == EOF) break;
            head_.push_back(static_cast<char>(c));
            if (static_cast<char>(c) != b) break;
        }
        if (head_ == kBom) head_.clear();
    }

    int next() {
        if (head_pos_ < head_.size()) return static_cast<unsigned char>(head_[head_pos_++]);
        return std::fgetc(file_);
    }

    std::FILE* file_;
    bool bom_checked_ = false;
    std::string head_;  // bytes read while looking for the mark, not a mark
    std::size_t head_pos_ = 0;
};

struct key_line {
    std::string_view key;
    std::string_view value;
};

// key = "value" | key = 'value' | key = value [;#...] | key = [;#...] | key =
std::optional<key_line> parse_key_line(std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) return std::nullopt;
    const std::string_view rest = trim(line.substr(eq + 1));
    if (rest.empty()) return key_line{key, {}};
    if (rest.front() == '"' || rest.front() == '\'') {
        // Text between the quotes, unchanged; anything after the closing
        // quote is ignored. An empty or unclosed pair is plain text below.
        const std::size_t close = rest.find(rest.front(), 1);
        if (close != std::string_view::npos && close > 1) return key_line{key, rest.substr(1, close - 1)};
    }
    std::string_view value = trim(rest.substr(0, rest.find_first_of(";#")));
    if (value == "\"\"" || value == "''") value = {};
    return key_line{key, value};
}

enum class parse_result { ok, failed };

// Fills `dict` from `src`. Fails only for a line that does not fit the line
// buffer or a read error; syntax errors are logged and the line is skipped.
parse_result ini_parse(line_source& src, ini_dict& dict, std::string_view name, vperror* errp) {
    std::string phys;
    std::string line;
    std::string pending;  // comment and blank lines waiting for their entry
    // Current section; empty optional while keys are being skipped after a
    // section line whose name the dictionary cannot hold.
    std::optional<std::string> section{std::in_place};
    int lineno = 0;

    auto read = [&](std::size_t max_len) {
        const line_status st = src.read(phys, max_len);
        if (st == line_status::end) return st;
        ++lineno;
        if (st == line_status::too_long) {
            LOGE(kTag, "input line too long in (%d): ", lineno);
            VPERROR_SET(errp, QZ_ERR_PARSE, "input line too long in (%d): %.*s", lineno, static_cast<int>(name.size()),
                        name.data());
        } else if (st == line_status::error) {
            const int saved = errno;
            LOGE(kTag, "iniparser: cannot read %.*s", static_cast<int>(name.size()), name.data());
            VPERROR_SET(errp, os_verr_get(saved), "cannot read %.*s: %s", static_cast<int>(name.size()),
                        name.data(), os_errno_str(saved));
        }
        return st;
    };
    auto failed = [](line_status st) { return st == line_status::too_long || st == line_status::error; };

    auto parse_lines = [&]() -> parse_result {
        for (;;) {
            line_status st = read(kMaxContent);
            if (st == line_status::end) break;
            if (failed(st)) return parse_result::failed;

            const std::string_view first = trim(phys);
            if (first.empty()) {
                pending += '\n';
                continue;
            }
            if (first.front() == '#' || first.front() == ';') {
                // Kept as written, so that a saved file shows the comment
                // byte for byte; only a CRLF line end becomes "\n". A comment
                // never continues: a path ending in "\" in a comment must not
                // swallow the setting on the next line.
                std::string_view raw = phys;
                if (raw.ends_with('\r')) raw.remove_suffix(1);
                pending += raw;
                pending += '\n';
                continue;
            }

            line.assign(rtrim(phys));
            while (!line.empty() && line.back() == '\\') {
                line.pop_back();
                LOGD(kTag, "null_line_3");
                // line.size() <= kMaxContent - 1 here, so the limit stays >= 1.
                st = read(kMaxContent - line.size());
                if (st == line_status::end) break;
                if (failed(st)) return parse_result::failed;
                line.append(rtrim(phys));
            }

            const std::string_view text = trim(line);
            if (text.empty()) continue;  // a lone "\" continued by nothing
            if (text.front() == '[' && text.back() == ']') {
                const std::string_view sec = trim(text.substr(1, text.find(']') - 1));
                if (sec.find('\t') != std::string_view::npos) {
                    // A tab separates section and key inside the dictionary.
                    LOGD(kTag, "syntax error in (%d):\n-> %s\n", lineno, line.c_str());
                    section.reset();
                    continue;
                }
                dict.set(sec, std::nullopt, pending);
                pending.clear();
                section.emplace(sec);
                continue;
            }
            const std::optional<key_line> kv = parse_key_line(text);
            if (!kv || !section) {
                LOGD(kTag, "syntax error in (%d):\n-> %s\n", lineno, line.c_str());
                continue;
            }
            dict.set(entry_key(*section, kv->key), kv->value, pending);
            pending.clear();
        }
        dict.trailing_comment = std::move(pending);
        return parse_result::ok;
    };
    // What is held grows with the file. Running out of memory keeps what
    // was read so far usable, as a shorter file would be; nothing is
    // recorded, as the load succeeds.
    parse_result result = parse_result::ok;
    if (qz_alloc(nullptr, "the settings", [&] { result = parse_lines(); }).failed())
        LOGE(kTag, "memory allocation failure");
    return result;
}

// ---- Writing ---------------------------------------------------------------

// The quote a value needs to read back as it is, or 0. A ";" or "#" would
// start a comment, a leading quote would be taken as quoting, and a trailing
// "\" would join the next line. Leading and trailing blanks are not a reason:
// such values read back trimmed. A value that needs quotes but holds both
// kinds is written bare (and reads back cut).
char quote_for(std::string_view value) {
    const std::string_view core = trim(value);
    const bool needs = !core.empty() && (core.front() == '"' || core.front() == '\'' || core.back() == '\\' ||
                                         value.find_first_of(";#") != std::string_view::npos);
    if (!needs) return 0;
    if (value.find('"') == std::string_view::npos) return '"';
    if (value.find('\'') == std::string_view::npos) return '\'';
    return 0;
}

// A value written bare that ends in "\" would still join the next line and
// swallow its entry: an empty comment after it ends the line.
constexpr std::string_view kLineStop = " ;";
bool needs_line_stop(std::string_view value, char quote) { return quote == 0 && trim(value).ends_with('\\'); }

std::size_t value_text_size(std::string_view value) {
    const char quote = quote_for(value);
    return value.size() + (quote ? 2 : 0) + (needs_line_stop(value, quote) ? kLineStop.size() : 0);
}

void append_value(std::string& out, std::string_view value) {
    const char quote = quote_for(value);
    if (quote) out += quote;
    out += value;
    if (quote) out += quote;
    if (needs_line_stop(value, quote)) out += kLineStop;
}

// The file image of the dictionary, or nothing when an entry would give a line
// that the reader rejects: saving it would make the whole file unreadable.
std::optional<std::string> render(const ini_dict& dict) {
    std::string out(kBom);
    bool wrote = false;
    const auto slots = dict.slots();
    auto too_long = [](std::string_view what) {
        LOGE(kTag, "line for [%.*s] too long to save", static_cast<int>(what.size()), what.data());
        return std::nullopt;
    };

    // Keys read before any section line have no section entry; they go first,
    // without a section line, so that they read back into the same place.
    for (const auto& slot : slots) {
        if (!slot) continue;
        const std::size_t tab = slot->key.find('\t');
        if (tab == std::string::npos) continue;
        const ini_dict::entry* sec = dict.get(std::string_view(slot->key).substr(0, tab));
        if (sec && sec->key.find('\t') == std::string::npos) continue;
        const std::string_view key = std::string_view(slot->key).substr(tab + 1);
        const std::string_view value = slot->value ? std::string_view(*slot->value) : std::string_view();
        const std::size_t size = key.size() + value_text_size(value);
        if (size + 1 > kMaxContent) return too_long(key);
        out += slot->comment;
        out += key;
        out += size + 3 <= kMaxContent ? " = " : "=";
        append_value(out, value);
        out += '\n';
        wrote = true;
    }

    for (const auto& sec : slots) {
        if (!sec || sec->key.find('\t') != std::string::npos) continue;
        if (sec->key.size() + 2 > kMaxContent) return too_long(sec->key);
        if (!sec->comment.empty())
            out += sec->comment;
        else if (wrote)
            out += '\n';
        out += '[';
        out += sec->key;
        out += "]\n";
        wrote = true;
        const std::string prefix = section_prefix(sec->key);
        for (const auto& slot : slots) {
            if (!slot || !slot->key.starts_with(prefix)) continue;
            const std::string_view key = std::string_view(slot->key).substr(prefix.size());
            const std::string_view value = slot->value ? std::string_view(*slot->value) : std::string_view();
            if (key.size() + 1 + value_text_size(value) > kMaxContent) return too_long(key);
            out += slot->comment;
            out += key;
            out += '=';
            append_value(out, value);
            out += '\n';
        }
    }

    out += dict.trailing_comment.empty() ? std::string_view("\n") : std::string_view(dict.trailing_comment);
    return out;
}

// ---- Names the file can hold ------------------------------------------------

bool has_line_end(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool valid_section(std::string_view s) {
    return s.find_first_of("\t\r\n]") == std::string_view::npos && trim(s) == s && s.size() + 2 <= kMaxContent;
}

bool valid_key(std::string_view k) {
    return !k.empty() && trim(k) == k && k.find_first_of("=\r\n") == std::string_view::npos && k.front() != '[' &&
           k.front() != '#' && k.front() != ';';
}

// ---- The format object ------------------------------------------------------

class ini_object final : public conf_object {
public:
    explicit ini_object(std::optional<std::string> path) : path_(std::move(path)) {}

    ini_dict& dict() { return dict_; }

    const std::string* get(std::string_view section, std::string_view key) const override {
        const ini_dict::entry* e = dict_.get(entry_key(section, key));
        return e && e->value ? &*e->value : nullptr;
    }

    int set(std::string_view section, std::string_view key, std::string_view value) override {
        if (!valid_section(section)) {
            LOGE(kTag, "invalid section name [%.*s]", static_cast<int>(section.size()), section.data());
            return QZ_ERR_PARAM;
        }
        if (!valid_key(key)) {
            LOGE(kTag, "invalid key name [%.*s]", static_cast<int>(key.size()), key.data());
            return QZ_ERR_PARAM;
        }
        if (has_line_end(value)) {
            LOGE(kTag, "value of [%.*s] holds a line end", static_cast<int>(key.size()), key.data());
            return QZ_ERR_PARAM;
        }
        if (key.size() + 1 + value_text_size(value) > kMaxContent) {
            // The reader would reject the line and with it the whole file.
            LOGE(kTag, "value of [%.*s] too long (%zu bytes, line limit %zu)", static_cast<int>(key.size()),
                 key.data(), value.size(), kMaxContent);
            return QZ_ERR_BUF_SMALL;
        }
        if (!section_exists(section)) dict_.set(section, std::nullopt);
        dict_.set(entry_key(section, key), value);
        return 0;
    }

    std::vector<std::string> sections() const override {
        std::vector<std::string> names;
        for (const auto& slot : dict_.slots())
            if (slot && slot->key.find('\t') == std::string::npos) names.push_back(slot->key);
        return names;
    }

    std::vector<std::string> keys(std::string_view section) const override {
        std::vector<std::string> names;
        if (section.find('\t') != std::string_view::npos) return names;
        const std::string prefix = section_prefix(section);
        for (const auto& slot : dict_.slots())
            if (slot && slot->key.starts_with(prefix)) names.push_back(slot->key.substr(prefix.size()));
        return names;
    }

    bool section_exists(std::string_view section) const override {
        return section.find('\t') == std::string_view::npos && dict_.get(section) != nullptr;
    }

    int del_section(std::string_view section) override {
        if (section.find('\t') != std::string_view::npos) return QZ_ERR_PARAM;
        bool removed = dict_.erase(section);
        for (const std::string& key : keys(section)) removed = dict_.erase(entry_key(section, key)) || removed;
        return removed ? QZ_OK : QZ_ERR_NOT_FOUND;
    }

    int del_key(std::string_view section, std::string_view key) override {
        return dict_.erase(entry_key(section, key)) ? QZ_OK : QZ_ERR_NOT_FOUND;
    }

    int rename_section(std::string_view old_name, std::string_view new_name) override {
        if (!valid_section(new_name) || old_name.find('\t') != std::string_view::npos) {
            LOGE(kTag, "invalid section name [%.*s]", static_cast<int>(new_name.size()), new_name.data());
            return QZ_ERR_PARAM;
        }
        const std::string new_str(new_name);
        if (section_exists(new_name) || !keys(new_name).empty()) {
            LOGE(kTag, "nsec=%s exist error", new_str.c_str());
            return QZ_ERR_EXISTS;
        }
        const std::string old_prefix = section_prefix(old_name);
        const std::size_t old_slot = dict_.find(old_name);
        bool any = old_slot != ini_dict::npos;
        const auto slots = dict_.slots();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i] || !slots[i]->key.starts_with(old_prefix)) continue;
            dict_.rekey(i, entry_key(new_name, std::string_view(slots[i]->key).substr(old_prefix.size())));
            any = true;
        }
        if (!any) {
            LOGE(kTag, "osec=%.*s does not exist", static_cast<int>(old_name.size()), old_name.data());
            return QZ_ERR_NOT_FOUND;
        }
        if (old_slot != ini_dict::npos)
            dict_.rekey(old_slot, new_str);
        else  // keys read before any section line: give them a section line
            dict_.set(new_name, std::nullopt);
        return 0;
    }

    int rename_key(std::string_view, std::string_view, std::string_view) override {
        LOGE(kTag, "noimpl");
        return QZ_ERR_NOT_SUPPORTED;
    }

    int save(vperror* errp) override {
        if (!path_) {
            LOGE(kTag, "settings read from a text have no file to save to");
            VPERROR_SET(errp, QZ_ERR_PARAM, "settings read from a text have no file to save to");
            return QZ_ERR_PARAM;
        }
        // The whole file's text, made before the file is opened.
        std::optional<std::string> text;
        if (qz_alloc(errp, "the settings file's text", [&] { text = render(dict_); }).failed()) {
            LOGE(kTag, "memory allocation failure");
            return QZ_ERR_NOMEM;
        }
        if (!text) {
            // Checked before the file is opened, so the old file stays intact.
            VPERROR_SET(errp, QZ_ERR_BUF_SMALL, "a line of [%s] would be too long to read back", path_->c_str());
            return QZ_ERR_BUF_SMALL;
        }
        file_ptr f(std::fopen(path_->c_str(), "wb"));
        if (!f) {
            const int saved = errno;
            LOG2_AT(LOG2_ERR | LOG2_ERRNO, kTag, "fopen [%s] err: ", path_->c_str());
            const qz_code code = os_verr_get(saved);
            VPERROR_SET(errp, code, "fopen [%s] err: %s", path_->c_str(), os_errno_str(saved));
            return code;
        }
        const bool written = std::fwrite(text->data(), 1, text->size(), f.get()) == text->size();
        const bool closed = std::fclose(f.release()) == 0;
        if (!written || !closed) {
            const int saved = errno;
            LOG2_AT(LOG2_ERR | LOG2_ERRNO, kTag, "write [%s] err: ", path_->c_str());
            VPERROR_SET(errp, os_verr_get(saved), "write [%s] err: %s", path_->c_str(), os_errno_str(saved));
            return 1;
        }
        return 0;
    }

private:
    std::optional<std::string> path_;
    ini_dict dict_;
};

// ---- The format record ------------------------------------------------------

bool ini_name_test(std::string_view path) {
    for (std::string_view ext : {".ini", ".qzi", ".inf", ".cfg", ".dat"})
        if (ends_with_nocase(path, ext)) return true;
    return false;
}

std::unique_ptr<conf_object> ini_load_file(std::string_view path, bool create, vperror* errp) {
    const std::string p(path);
    if (p.find('\0') != std::string::npos || p.empty()) {
        LOGE(kTag, "iniparser: cannot open %s", p.c_str());
        VPERROR_SET(errp, QZ_ERR_PARAM, "invalid settings file name");
        return nullptr;
    }
    if (ends_with_nocase(path, ".dat")) {
        // Such files hold encoded text and need a decoding hook; this program
        // installs none.
        LOGE(kTag, "no text decoding hook for [%s]", p.c_str());
        VPERROR_SET(errp, QZ_ERR_NOT_SUPPORTED, "no text decoding hook for [%s]", p.c_str());
        return nullptr;
    }
    if (create) {
        // "a" creates a missing file and leaves an existing one untouched.
        file_ptr created(std::fopen(p.c_str(), "ab"));
    }
    file_ptr f(std::fopen(p.c_str(), "rb"));
    if (!f) {
        const int saved = errno;
        LOGE(kTag, "iniparser: cannot open %s", p.c_str());
        VPERROR_SET(errp, os_verr_get(saved), "iniparser: cannot open %s: %s", p.c_str(), os_errno_str(saved));
        return nullptr;
    }
    auto object = std::make_unique<ini_object>(p);
    file_source src(f.get());
    if (ini_parse(src, object->dict(), p, errp) != parse_result::ok) return nullptr;
    return object;
}

std::unique_ptr<conf_object> ini_load_text(std::string_view text, vperror* errp) {
    auto object = std::make_unique<ini_object>(std::nullopt);
    text_source src(text);
    if (ini_parse(src, object->dict(), "<text>", errp) != parse_result::ok) return nullptr;
    return object;
}

}  // namespace

const conf_format conf_ini_format = {
    CONF_TYPE_INI, "ini", ini_name_test, ini_load_file, ini_load_text,
};
