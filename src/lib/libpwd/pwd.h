// Login secrets of the remote file service, computed the same way by the
// client (libqzsd) and the server (qzsd).
//
// Two methods: the password digest ("{SHA}" + Base64 of SHA-1(password)),
// sent once; and the login key, SHA-1 over salt, user, password and a
// one-time challenge of the server, so that what crosses the network cannot
// be replayed. The salt is a build setting: client and server of one build
// agree on it.
//
// The results are secrets: callers never log them. No state; any thread.
#pragma once

#include <string>
#include <string_view>

#ifndef QZ_LOGIN_SALT
#define QZ_LOGIN_SALT "QZSDK"
#endif
inline constexpr std::string_view kLoginSalt = QZ_LOGIN_SALT;
static_assert(kLoginSalt.size() == 5, "the login salt is five upper-case letters");

// "{SHA}" followed by the padded standard Base64 of SHA-1(password); an
// empty password gives an empty text.
std::string pwd_sha_digest(std::string_view password);

// 40 lower-case hex digits of SHA-1(salt + user + password + challenge).
std::string pwd_login_key(std::string_view user, std::string_view password, std::string_view challenge);
