/*
 * Parses FTP URLs into host, port, path and login, and provides the two FTP operations of the
 * block transfer: a length query and a block connection. Both operations only open a TCP
 * connection with ConnWithTime. FtpGetLength returns -1 whether or not that connection succeeds,
 * and FtpBlockThread reports success only for a block that was already complete.
 */
#include "down/ftp.h"

#include <cstdlib>
#include <cstring>

#include "down/block_conn.h"
#include "down/block_thread.h"
#include "down/engine.h"

namespace orvex {
namespace {

constexpr std::size_t kSchemePrefix = 6;  // "ftp://"
constexpr std::size_t kMaxUrlChars = 1023;

}  // namespace

int SplitFtpUrl(const char* url, FtpUrlParts& out) {
    if (url == nullptr) {
        return -1;
    }
    std::string text(url);
    // Lengths outside [6, 1023] fail; the first six characters are then skipped as the scheme
    // without being compared.
    if (text.size() > kMaxUrlChars || text.size() < kSchemePrefix) {
        return -1;
    }
    std::string rest = text.substr(kSchemePrefix);
    std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return -1;
    }
    FtpUrlParts parts;
    parts.path = rest.substr(slash);
    std::string authority = rest.substr(0, slash);
    std::string hostPart = authority;
    parts.user = kFtpDefaultUser;
    parts.password = kFtpDefaultPassword;
    if (std::size_t at = authority.find('@'); at != std::string::npos) {
        std::string login = authority.substr(0, at);
        hostPart = authority.substr(at + 1);
        if (std::size_t colon = login.find(':'); colon != std::string::npos) {
            parts.user = login.substr(0, colon);
            parts.password = login.substr(colon + 1);
            parts.passwordFromUrl = true;
        } else {
            parts.user = login;
        }
    }
    if (std::size_t colon = hostPart.find(':'); colon != std::string::npos) {
        if (!ParsePort(hostPart.substr(colon + 1), &parts.port)) {
            return -1;
        }
        hostPart.resize(colon);
    }
    parts.host = hostPart;
    if (parts.host.size() > kMaxHostChars || parts.path.size() > kMaxPathChars ||
        parts.user.size() > kMaxLoginChars || parts.password.size() > kMaxLoginChars) {
        return -1;
    }
    // out is written only on success, so it stays unchanged on every -1 path.
    out = std::move(parts);
    return 0;
}

std::int64_t FtpGetLength(const char* url, const StopFlag* stop) {
    return FtpGetLength(url, stop, 100, 3);
}

std::int64_t FtpGetLength(const char* url, const StopFlag* stop, int seconds, int attempts) {
    FtpUrlParts parts;
    if (SplitFtpUrl(url, parts) == -1) {
        EngineLog("SplitUrl error\n");
        return -1;
    }
    Socket sock;
    if (ConnWithTime(sock, seconds, attempts, parts.host.c_str(), parts.port, stop) != 0) {
        EngineLog("Ftp ConnWithTime error\n");
        return -1;
    }
    // No FTP command is ever sent: the length stays unknown.
    return -1;
}

int FtpBlockThread(BlockConn& conn) {
    SleepRetryDelay(conn);
    // A block with nothing left is reported done before any connection is tried.
    if (conn.done >= conn.length) {
        conn.status = 0;
        return 0;
    }
    Socket sock;
    if (ConnWithTime(sock, 8, 3, conn.source.host.c_str(), conn.source.port, conn.stopFlag, conn.yieldFlag) !=
        0) {
        EngineLog("conn fail");
        return -1;
    }
    EngineLog("ftp cmd fail");
    if (conn.done == conn.length) {
        conn.status = 0;
    }
    // After a successful connection no data is read, so the block's status is returned as it
    // stood.
    return conn.status;
}

}  // namespace orvex
