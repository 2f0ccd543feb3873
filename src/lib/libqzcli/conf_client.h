// Saved sessions of the client settings file: section "session/<name>" with
// the keys prot, ip, use_ssl, port, user, pwd, bs, fmod, dmod and proxy.
//
// A session is read into a plain record owned by the caller and turned into
// the URL it stands for: "loc://" (the local machine), "net://<name>" (a
// network location) or "qzp[s]://[user[:pwd]@]host[:port][?proxy=...]" (a
// remote file service server).
//
// The functions keep no state and may run from any thread; the settings file
// is loaded and released on every call.
//
// The record holds the session password in clear. Neither these functions
// nor their error records ever show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libpal/comm/comm.h"

enum : uint32_t {
    CONF_CLIENT_LOC = 2,  // "loc": the local machine
    CONF_CLIENT_NET = 3,  // "net": a network location
    CONF_CLIENT_QZP = 4,  // "qzp": a remote file service server
};

// Port texts that stand for the scheme's default port.
inline constexpr std::string_view CONF_CLIENT_QZP_DEF_PORT = "QZP_DEF_PORT";
inline constexpr std::string_view CONF_CLIENT_QZPS_DEF_PORT = "QZPS_DEF_PORT";

// Longest text of each field. bs, fmod and dmod are informative and cut to
// fit; a longer name, host, port, user, password or proxy is refused, since
// a cut one would reach another host or fail the login for no visible reason.
struct conf_client_info {
    static constexpr std::size_t kNameMax = 255;
    static constexpr std::size_t kIpMax = 255;
    static constexpr std::size_t kPortMax = 31;
    static constexpr std::size_t kUserMax = 255;
    static constexpr std::size_t kPwdMax = 255;
    static constexpr std::size_t kBsMax = 7;
    static constexpr std::size_t kModMax = 3;
    static constexpr std::size_t kProxyMax = 255;

    uint32_t kind = 0;  // CONF_CLIENT_*; 0 until filled
    std::string name;
    bool use_ssl = false;
    std::string ip;     // "_" stands for ":" (IPv6 written in an INI-safe way)
    std::string port;   // empty or a placeholder: the scheme's default port
    std::string user;
    std::string pwd;    // secret
    std::string bs = "2M";
    std::string fmod = "644";
    std::string dmod = "755";
    std::string proxy;  // proxy name or URL, passed on as the query item "proxy"
};

// Reads the session from the located client settings file. 0, or -1 with
// errp filled: "conf_load [%s] failed" (path), "'%s' does not exist"
// (session), "Failed to get ip", "Unsupported protocol [%s]", or a value too
// long for its field or holding a character that a URL cannot carry there.
[[nodiscard]] int conf_client_get_info(std::string_view session, conf_client_info* info, vperror* errp);

// Writes the URL of the session into out. 0, or -1 when the kind is unknown
// or the URL does not fit; out is left untouched then.
[[nodiscard]] int conf_client_info_to_url(const conf_client_info& info, std::span<char> out);
