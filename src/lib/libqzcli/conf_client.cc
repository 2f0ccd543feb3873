#include "libqzcli/conf_client.h"

#include <algorithm>
#include <array>
#include <string>

#include "libconf/ini.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libqzcli/qz_conf.h"

namespace {

constexpr const char* kTag = "qzcli";

// Characters refused in the fields of a session. Host and port go into the
// URL as they are, where "/", "?", "#" and "@" would end the authority early
// and brackets belong to IPv6 hosts. User and password go in escaped
// (conf_client_info_to_url); the characters refused there are the settings
// file's own rule. Control characters never belong in a URL.
struct field_rule {
    const char* key;
    std::size_t max;
    std::string_view forbidden;
    bool secret;
};

bool has_forbidden(std::string_view value, std::string_view forbidden, char& bad) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || forbidden.find(c) != std::string_view::npos) {
            bad = c;
            return true;
        }
    }
    return false;
}

// Reads one text key into `dst`, refusing values that do not fit or that
// the URL cannot carry. The value of a secret key is never put in a message.
bool read_field(const conf_store* store, const std::string& section, std::string_view session,
                const field_rule& rule, std::string& dst, vperror* errp) {
    const char* v = conf_get_str(store, section, rule.key, nullptr);
    if (v == nullptr) return true;  // keep the default
    std::string_view value(v);
    if (value.size() > rule.max) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "session [%.*s] key [%s] is longer than %zu characters (%zu)",
                    static_cast<int>(session.size()), session.data(), rule.key, rule.max, value.size());
        return false;
    }
    char bad = 0;
    if (has_forbidden(value, rule.forbidden, bad)) {
        if (rule.secret || static_cast<unsigned char>(bad) < 0x20 || bad == 0x7F)
            VPERROR_SET(errp, QZ_ERR_FAIL, "session [%.*s] key [%s] holds a character that a URL cannot carry there",
                        static_cast<int>(session.size()), session.data(), rule.key);
        else
            VPERROR_SET(errp, QZ_ERR_FAIL, "session [%.*s] key [%s] holds [%c], which a URL cannot carry there",
                        static_cast<int>(session.size()), session.data(), rule.key, bad);
        return false;
    }
    dst.assign(value);
    return true;
}

// Informative keys: cut to their field like the record always did.
void read_cut(const conf_store* store, const std::string& section, const char* key, std::size_t max,
              std::string& dst) {
    const char* v = conf_get_str(store, section, key, nullptr);
    if (v != nullptr) dst.assign(std::string_view(v).substr(0, max));
}

bool fill_qzp(const conf_store* store, const std::string& section, std::string_view session,
              conf_client_info* info, vperror* errp) {
    static constexpr field_rule ip{"ip", conf_client_info::kIpMax, "/?#@[] \\", false};
    static constexpr field_rule port{"port", conf_client_info::kPortMax, "/?#@[] \\", false};
    static constexpr field_rule user{"user", conf_client_info::kUserMax, ":@/?#", false};
    static constexpr field_rule pwd{"pwd", conf_client_info::kPwdMax, "@?#", true};
    static constexpr field_rule proxy{"proxy", conf_client_info::kProxyMax, "", false};

    info->use_ssl = conf_get_int(store, section, "use_ssl", 0) != 0;
    // An empty host is as good as none: there would be nothing to connect to.
    const char* host = conf_get_str(store, section, "ip", nullptr);
    if (host == nullptr || *host == '\0') {
        VPERROR_SET(errp, QZ_ERR_FAIL, "Failed to get ip");
        return false;
    }
    for (auto [rule, dst] : {std::pair{&ip, &info->ip}, std::pair{&port, &info->port}, std::pair{&user, &info->user},
                             std::pair{&pwd, &info->pwd}, std::pair{&proxy, &info->proxy}})
        if (!read_field(store, section, session, *rule, *dst, errp)) return false;
    read_cut(store, section, "bs", conf_client_info::kBsMax, info->bs);
    read_cut(store, section, "fmod", conf_client_info::kModMax, info->fmod);
    read_cut(store, section, "dmod", conf_client_info::kModMax, info->dmod);
    return true;
}

}  // namespace

int conf_client_get_info(std::string_view session, conf_client_info* info, vperror* errp) {
    if (info == nullptr) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "no session record to fill");
        return -1;
    }
    const std::string path = qz_conf_client_path();
    // Without a located file there is nothing to load (and nothing for the
    // store to complain about in the log).
    conf_ptr store(path.empty() ? nullptr : conf_load(path));
    if (!store) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "conf_load [%s] failed", path.c_str());
        return -1;
    }
    conf_client_info fresh;
    // The session name becomes part of the URL of a "net" session; a cut one
    // would name another location.
    if (session.size() > conf_client_info::kNameMax) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "session name is longer than %zu characters (%zu)", conf_client_info::kNameMax,
                    session.size());
        return -1;
    }
    fresh.name.assign(session);
    const std::string section = "session/" + fresh.name;
    const char* prot = conf_get_str(store.get(), section, "prot", nullptr);
    if (prot == nullptr) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "'%s' does not exist", fresh.name.c_str());
        return -1;
    }
    const std::string_view p(prot);
    if (p == "qzp") {
        fresh.kind = CONF_CLIENT_QZP;
        if (!fill_qzp(store.get(), section, session, &fresh, errp)) return -1;
    } else if (p == "net") {
        fresh.kind = CONF_CLIENT_NET;
    } else if (p == "loc") {
        fresh.kind = CONF_CLIENT_LOC;
    } else {
        VPERROR_SET(errp, QZ_ERR_FAIL, "Unsupported protocol [%s]", prot);
        return -1;
    }
    LOGV(kTag, "session [%s] prot [%s] ssl=%d user [%s]\n", fresh.name.c_str(), prot, fresh.use_ssl ? 1 : 0,
         fresh.user.c_str());
    *info = std::move(fresh);
    return 0;
}

int conf_client_info_to_url(const conf_client_info& info, std::span<char> out) {
    std::array<char, URL_BUF_SIZE> url{};
    std::string s;
    switch (info.kind) {
    case CONF_CLIENT_LOC:
        s = "loc://";
        break;
    case CONF_CLIENT_NET:
        s = "net://" + info.name;
        break;
    case CONF_CLIENT_QZP: {
        s = info.use_ssl ? "qzps://" : "qzp://";
        // Escaped: the parser decodes user and password, so a "%" of the
        // file must reach it as "%25".
        if (!info.user.empty()) {
            std::array<char, URL_BUF_SIZE> esc{};
            if (url_escape_userinfo(info.user, esc) < 0) return -1;
            s += esc.data();
            if (!info.pwd.empty()) {
                if (url_escape_userinfo(info.pwd, esc) < 0) return -1;
                s.append(":").append(esc.data());
            }
            std::fill(esc.begin(), esc.end(), '\0');
            s += "@";
        }
        std::string host = info.ip;
        std::replace(host.begin(), host.end(), '_', ':');
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        s += host;
        const std::string_view placeholder = info.use_ssl ? CONF_CLIENT_QZPS_DEF_PORT : CONF_CLIENT_QZP_DEF_PORT;
        if (!info.port.empty() && info.port != placeholder) s.append(":").append(info.port);
        break;
    }
    default:
        return -1;
    }
    if (s.size() >= url.size()) return -1;
    std::copy(s.begin(), s.end(), url.begin());
    if (!info.proxy.empty() && url_set_query(url, "proxy", info.proxy, true, URL_QUERY_SET_ALWAYS) != 0) return -1;
    const std::size_t len = std::string_view(url.data()).size();
    if (len >= out.size()) return -1;
    std::copy_n(url.data(), len + 1, out.data());
    return 0;
}
