#include <cstdio>

#include "down/include/nn_follow.h"
#include "platform/files.h"
#include "platform/text.h"
#include "workflow/file_hash.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"

namespace orvex {
namespace {

// A temporary that may be promoted and hashed: its piece record names every byte, or, with no record
// to say, it has the file's length (its length alone never counts it whole; the hash decides).
bool MayBeWhole(const std::string& partial, std::int64_t size) {
    const std::int64_t present = BytesPresent(partial, size);
    return present == size || (present == kPresenceUnknown && FileSize64(partial) == size);
}

}  // namespace

std::uint32_t OrvexDlg::CachedFileHash(const std::string& path) {
    {
        std::lock_guard guard(m_hashCacheLock);
        if (auto it = m_hashCache.find(path); it != m_hashCache.end()) {
            return it->second;
        }
    }
    // Hashing a large archive takes seconds: never under the lock.
    const std::uint32_t hash = FileHash(WideToAnsi(path));
    std::lock_guard guard(m_hashCacheLock);
    m_hashCache[path] = hash;
    return hash;
}

void OrvexDlg::ForgetFileHash(const std::string& path) {
    std::lock_guard guard(m_hashCacheLock);
    m_hashCache.erase(path);
}

bool OrvexDlg::HashCached(const std::string& path) const {
    std::lock_guard guard(m_hashCacheLock);
    return m_hashCache.count(path) != 0;
}

bool OrvexDlg::VerifyFile(const std::string& name, const std::string& path) {
    if (name.empty() || path.empty()) {
        return false;
    }
    if (FileExists(path)) {
        return ExpectedHash(name) == CachedFileHash(path);
    }
    const std::string partial = TemporaryPathFor(path);
    if (!FileExists(partial)) {
        return false;
    }
    // A temporary fetched in pieces reaches its full length early: its piece record says what it holds.
    if (!MayBeWhole(partial, ExpectedSize(name))) {
        return false;
    }
    std::remove((path + ".bv$").c_str());
    std::rename(partial.c_str(), path.c_str());
    std::remove(PieceRecordPathFor(partial).c_str());
    // The promoted file is new content under this path, whatever was remembered for it before.
    ForgetFileHash(path);
    return ExpectedHash(name) == CachedFileHash(path);
}

bool OrvexDlg::PromoteArchive(const std::string& path, std::uint32_t hash) {
    // The transfer renames a finished temporary itself; one it left whole is renamed here.
    if (!FileExists(path)) {
        const std::string partial = TemporaryPathFor(path);
        if (!MayBeWhole(partial, ExpectedSize(kArchiveName))) {
            return false;
        }
        std::remove((path + ".bv$").c_str());
        if (std::rename(partial.c_str(), path.c_str()) != 0) {
            return false;
        }
        std::remove(PieceRecordPathFor(partial).c_str());
    }
    if (FileSize64(path) != ExpectedSize(kArchiveName)) {
        return false;
    }
    {
        std::lock_guard guard(m_hashCacheLock);
        m_hashCache[path] = hash;
    }
    return ExpectedHash(kArchiveName) == hash;
}

int HashWorker(HashRequest& request) {
    request.result = request.owner->CachedFileHash(request.path);
    return 0;
}

int VerifyWorker(VerifyRequest& request) {
    request.result = request.owner->VerifyFile(request.name, request.path);
    return 0;
}

}  // namespace orvex
