#include "libqzcli/qz_conf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include "libconf/ini.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libqzcli/conf_client.h"

namespace {

constexpr const char* kTag = "qzcli";
constexpr const char* kSection = "conf";

// The located paths: written by qz_conf_locate/qz_conf_forget, read by every
// lookup.
struct located_paths {
    std::mutex mutex;
    std::string client;  // guarded by mutex; "" until located
    std::string proxy;   // guarded by mutex
};

located_paths& paths() {
    static located_paths p;
    return p;
}

std::string_view until_nul(std::string_view s) {
    return s.substr(0, std::min(s.size(), s.find('\0')));
}

// Blanks and quote characters around a name are typing artefacts (a name
// pasted with its quotes, a line read with its line end); "\" is written for
// "/" by users coming from other systems.
std::string clean_name(std::string_view name) {
    constexpr std::string_view trim = " \t\r\n\v\f\"'";
    const std::size_t b = name.find_first_not_of(trim);
    if (b == std::string_view::npos) return {};
    const std::size_t e = name.find_last_not_of(trim);
    std::string s(name.substr(b, e - b + 1));
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string normalise_path(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t b = text.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    const std::size_t e = text.find_last_not_of(blanks);
    std::string s(text.substr(b, e - b + 1));
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.starts_with("file://")) s.erase(0, 7);
    // Collapsing runs of "/" also reduces a text of only "/" to one "/".
    s.erase(std::unique(s.begin(), s.end(), [](char a, char c) { return a == '/' && c == '/'; }), s.end());
    return s;
}

bool copy_text(std::string_view s, std::span<char> out) {
    if (s.size() >= out.size()) return false;
    std::copy(s.begin(), s.end(), out.begin());
    out[s.size()] = '\0';
    return true;
}

std::string join(std::string_view dir, std::string_view file) {
    while (!file.empty() && (file.front() == '/' || file.front() == '\\')) file.remove_prefix(1);
    std::string p(dir);
    if (!p.ends_with('/')) p += '/';
    p += file;
    return p;
}

std::string working_dir() {
    std::vector<char> buf(QZ_CONF_PATH_MAX + 1);
    if (getcwd(buf.data(), buf.size()) == nullptr) return {};
    return buf.data();
}

std::string executable_dir() {
    std::string exe;
#if defined(__FreeBSD__)
    std::vector<char> buf(QZ_CONF_PATH_MAX + 1);
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
    std::size_t len = buf.size();
    if (sysctl(mib, 4, buf.data(), &len, nullptr, 0) == 0) exe = buf.data();
#else
    std::vector<char> buf(QZ_CONF_PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n > 0) exe.assign(buf.data(), static_cast<std::size_t>(n));
#endif
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    return exe.substr(0, slash == 0 ? 1 : slash);
}

bool exists_not_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The client settings file, or null when it is not located or not loadable.
// Without a located path nothing is tried, so that a program without
// settings does not log a load failure on every open.
conf_ptr load_client() {
    const std::string path = qz_conf_client_path();
    if (path.empty()) return {};
    return conf_ptr(conf_load(path));
}

// Log form of a name: url_mask_secrets hides the user-information password
// and the "key" and "password" items; a session's proxy URL travels in the
// "proxy" item with its own password, and "proxy_url" holds one in base64,
// so those are hidden here as well.
std::string log_form(std::string_view name) {
    std::vector<char> copy(URL_BUF_SIZE), value(URL_BUF_SIZE), masked(URL_BUF_SIZE);
    copy_text(name.substr(0, URL_BUF_SIZE - 1), copy);
    if (url_get_query_str(copy.data(), "proxy", "", value) == 0 && value[0] != '\0') {
        url_mask_secrets(value.data(), masked);
        // A masked value that cannot be set hides the whole item instead.
        if (url_set_query(copy, "proxy", masked.data(), true, URL_QUERY_SET_EXIST) != 0)
            (void)url_set_query(copy, "proxy", "_", true, URL_QUERY_SET_EXIST);
    }
    if (url_has_query(copy.data(), "proxy_url")) (void)url_set_query(copy, "proxy_url", "_", true, URL_QUERY_SET_EXIST);
    url_mask_secrets(copy.data(), masked);
    return masked.data();
}

}  // namespace

int qz_conf_locate() {
    located_paths& p = paths();
    std::unique_lock lock(p.mutex);
    if (!p.client.empty()) return 0;

    std::vector<std::string> dirs;
    if (const char* env = std::getenv("QZ_ENV_CONF_DIR"); env != nullptr && *env != '\0') dirs.emplace_back(env);
    dirs.push_back(working_dir());
    dirs.push_back(executable_dir());

    for (const std::string& dir : dirs) {
        if (dir.empty()) continue;
        std::string client = join(dir, QZ_CLIENT_INI);
        std::string proxy = join(dir, QZ_PROXY_INI);
        // A cut path would name another file: such a directory does not qualify.
        if (client.size() > QZ_CONF_PATH_MAX || proxy.size() > QZ_CONF_PATH_MAX) continue;
        if (!exists_not_dir(client)) continue;
        p.client = std::move(client);
        p.proxy = std::move(proxy);
        break;
    }
    if (p.client.empty()) {
        LOGD(kTag, "no %s found; time-outs take their defaults\n", QZ_CLIENT_INI);
        return -1;
    }
    setenv("QZ_PROXY_FILE", p.proxy.c_str(), 1);
    LOGD(kTag, "client settings [%s] proxy settings [%s]\n", p.client.c_str(), p.proxy.c_str());
    const std::string settings_dir = p.client.substr(0, p.client.rfind('/'));
    lock.unlock();  // the lookups below read the paths under the lock themselves

    std::vector<char> cache(QZ_CONF_PATH_MAX + 1);
    if (qz_conf_get_str("cache_dir", cache) == 0 && cache[0] != '\0') setenv("QZ_CACHE", cache.data(), 1);

    // The TLS trust store: a QZ_CA_FILE of the caller wins; a relative
    // ca_file is relative to the settings directory, not to wherever the
    // program happens to run.
    if (const char* env = std::getenv("QZ_CA_FILE"); env == nullptr || *env == '\0') {
        std::vector<char> ca(QZ_CONF_PATH_MAX + 1);
        if (qz_conf_get_str("ca_file", ca) == 0 && ca[0] != '\0') {
            const std::string file = ca[0] == '/' ? std::string(ca.data()) : join(settings_dir, ca.data());
            setenv("QZ_CA_FILE", file.c_str(), 1);
        }
    }
    return 0;
}

void qz_conf_forget() {
    located_paths& p = paths();
    std::lock_guard lock(p.mutex);
    p.client.clear();
    p.proxy.clear();
}

std::string qz_conf_client_path() {
    located_paths& p = paths();
    std::lock_guard lock(p.mutex);
    return p.client;
}

std::string qz_conf_proxy_path() {
    located_paths& p = paths();
    std::lock_guard lock(p.mutex);
    return p.proxy;
}

int qz_conf_get_str(std::string_view key, std::span<char> buf) {
    if (buf.empty()) return -1;
    buf[0] = '\0';
    if (key == "cache_dir") {
        if (const char* env = std::getenv("QZ_CACHE"); env != nullptr) return copy_text(env, buf) ? 0 : -1;
    }
    conf_ptr store = load_client();
    if (!store) return 0;
    const char* v = conf_get_str(store.get(), kSection, key, "");
    return copy_text(normalise_path(v), buf) ? 0 : -1;
}

int qz_conf_add_timeouts(std::span<char> name, vperror* errp) {
    int connect = QZ_CONF_DEF_CONNECT_TIMEOUT;
    int read = QZ_CONF_DEF_READ_TIMEOUT;
    int write = QZ_CONF_DEF_WRITE_TIMEOUT;
    if (conf_ptr store = load_client()) {
        connect = conf_get_int(store.get(), kSection, "connect_timeout", connect);
        read = conf_get_int(store.get(), kSection, "read_timeout", read);
        write = conf_get_int(store.get(), kSection, "write_timeout", write);
    }
    // Edit a copy, so that a name too long for one of the items is left as
    // the caller gave it rather than half edited.
    std::vector<char> work(name.begin(), name.end());
    const struct {
        const char* key;
        int value;
    } items[] = {{"connect_timeout", connect}, {"read_timeout", read}, {"write_timeout", write}};
    for (const auto& it : items) {
        if (url_set_query_int(work, it.key, it.value, URL_QUERY_SET_NOT_EXIST) != 0) {
            VPERROR_SET(errp, QZ_ERR_FAIL, "no room to add %s to the name (%zu bytes)", it.key, name.size());
            return -1;
        }
    }
    std::copy(work.begin(), work.end(), name.begin());
    return 0;
}

int qz_conf_add_timeouts(std::span<char> name) {
    return qz_conf_add_timeouts(name, nullptr);
}

int qz_conf_session_url(std::string_view session, std::span<char> out, vperror* errp) {
    if (session.empty()) {
        if (!out.empty()) out[0] = '\0';
        return 0;
    }
    conf_client_info info;
    if (conf_client_get_info(session, &info, errp) != 0) return -1;
    if (conf_client_info_to_url(info, out) != 0) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "the URL of session [%.*s] does not fit in %zu bytes",
                    static_cast<int>(session.size()), session.data(), out.size());
        return -1;
    }
    return 0;
}

int qz_conf_expand_name(std::string_view name, std::span<char> out, vperror* errp) {
    name = until_nul(name);
    // A cut name would open another file.
    if (name.size() >= QZ_CONF_NAME_BUF) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "name is longer than %zu characters (%zu)", QZ_CONF_NAME_BUF - 1, name.size());
        return -1;
    }
    const std::string cleaned = clean_name(name);
    std::string result;
    if (!cleaned.starts_with("///")) {
        result = name;
    } else {
        std::vector<char> session(URL_BUF_SIZE), rest(URL_BUF_SIZE), url(URL_BUF_SIZE);
        (void)url_split_name(cleaned, session, rest, true);
        if (qz_conf_session_url(session.data(), url, errp) != 0) return -1;
        if (strncasecmp(url.data(), "loc://", 6) == 0) url[0] = '\0';  // the rest is a local path on its own
        std::string_view r(rest.data());
        // Dropping the rest's query or path would open another file, or the
        // same file without its parameters: refuse instead.
        bool fits = true;
        if (const std::size_t q = r.find('?'); q != std::string_view::npos) {
            fits = url_append_query(url, r.substr(q + 1)) == 0;
            r = r.substr(0, q);
        }
        fits = fits && url_append_path(url, r) == 0;
        if (!fits) {
            VPERROR_SET(errp, QZ_ERR_FAIL, "expanded name is longer than %zu characters", QZ_CONF_NAME_BUF - 1);
            return -1;
        }
        result = url.data();
    }
    result = clean_name(result);
    if (result.size() >= std::min(out.size(), QZ_CONF_NAME_BUF)) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "expanded name does not fit in %zu bytes",
                    std::min(out.size(), QZ_CONF_NAME_BUF));
        return -1;
    }
    if (cleaned.starts_with("///")) {
        LOGD(kTag, "[%s] -> [%s]\n", log_form(name).c_str(), log_form(result).c_str());
    }
    copy_text(result, out);
    return 0;
}

int qz_conf_expand_name(std::span<char> name, vperror* errp) {
    std::vector<char> out(URL_BUF_SIZE);
    const std::string_view in(name.data(), name.size());
    if (qz_conf_expand_name(in, out, errp) != 0) return -1;
    const std::string_view result(out.data());
    if (result.size() >= name.size()) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "expanded name does not fit in %zu bytes", name.size());
        return -1;
    }
    copy_text(result, name);
    return 0;
}
