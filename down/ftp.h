// FTP sources. An FTP mirror is parsed with its login and reached with a TCP connection, but no
// FTP command is ever sent: its length is always unknown and its blocks never receive data, which
// the block transfer's retry rules take into account.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <cstdint>
#include <string>

#include "down/net.h"

namespace orvex {

struct BlockConn;

inline constexpr const char* kFtpDefaultUser = "anonymous";
inline constexpr const char* kFtpDefaultPassword = "Nobody@";

struct FtpUrlParts {
    std::string host;
    int port = 21;
    std::string path;
    std::string user;
    std::string password;
    // True when the password was written in the URL (it is then never saved).
    bool passwordFromUrl = false;
};

// Skips the first 6 characters ("ftp://"), splits at the first '/' into authority and path, takes
// "user[:password]@" from the authority (defaults "anonymous" / "Nobody@") and an optional ":port"
// (at most 7 characters; default 21). Returns 0, or -1 for a URL without a path, a URL over 1023
// characters, over-long parts or a bad port.
int SplitFtpUrl(const char* url, FtpUrlParts& out);

// The remote length of an FTP URL: always -1 (the server is only connected to, within 3 attempts of
// 100 s, and the connection closed again).
std::int64_t FtpGetLength(const char* url, const StopFlag* stop);
// The same with the connect limits as parameters, so tests need not wait minutes.
std::int64_t FtpGetLength(const char* url, const StopFlag* stop, int seconds, int attempts);

// One FTP block connection: waits its retry delay, connects (8 s, 3 attempts, stop and yield
// flags) and gives up. Returns the block's status: 0 only when it was already finished.
int FtpBlockThread(BlockConn& conn);

}  // namespace orvex
