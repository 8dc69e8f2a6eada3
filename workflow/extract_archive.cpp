#include "workflow/extract_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_priority.h"
#include "workflow/seven_zip_callbacks.h"
#include "workflow/seven_zip_library.h"

namespace orvex {
namespace {

std::atomic<ExtractItemLines> g_itemLines{ExtractItemLines::kAsItGoes};

void DebugLine(const std::string& text) {
    const std::string line = text + "\n";
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void ConsoleLine(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// A whole archive decodes on every core: LZMA2 streams that the archiver cut into blocks decode in
// parallel, and filters such as BCJ2 run beside their decoder. One still arriving decodes as
// FollowedDecodingThreads says. Set once the archive is open, before extracting, as 7-Zip's own
// front end does.
void SetDecodingThreads(const ComPtr<IInArchive>& archive, unsigned threads) {
    ComPtr<ISetProperties> properties = archive.Query<ISetProperties>();
    if (!properties)
        return;
    const wchar_t* names[] = {L"mt"};
    sz::PROPVARIANT values[1] = {};
    values[0].vt = sz::VT_UI4;
    values[0].ulVal = std::max(1u, threads);
    properties->SetProperties(names, values, 1);
}

// The unpacked size of every item, read from the headers without decoding anything; with files, also
// each file item that takes data on the disk.
std::uint64_t TotalSize(const SevenZipLibrary& library, IInArchive* archive,
                        std::vector<IndexedFile>* files) {
    std::uint32_t count = 0;
    if (archive->GetNumberOfItems(&count) != sz::S_OK)
        return 0;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        ArchiveItem item;
        if (ReadArchiveItem(library, archive, i, &item) && !item.isFolder) {
            total += item.size;
            if (files != nullptr && !item.isLink)
                files->push_back({item.path.value_or(std::string()), item.size});
        }
    }
    return total;
}

// The archive's own error flags (headers error, unexpected end, ...); 0 when it has none.
std::uint32_t ArchiveErrorFlags(const SevenZipLibrary& library, IInArchive* archive) {
    PropValue flags(library);
    if (archive->GetArchiveProperty(sz::kpidErrorFlags, flags.get()) != sz::S_OK || flags->vt != sz::VT_UI4)
        return 0;
    return flags->ulVal;
}

std::string HresultText(sz::HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// only, when not null, names the items to extract (ascending); every item otherwise.
int Extract(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink,
            ExtractFailure& failure, FollowedArchive* follow, const ExtractDestination* destination,
            const std::vector<std::uint32_t>* only) {
    std::string why;
    const SevenZipLibrary* library = SevenZipLibrary::Get(&why);
    if (library == nullptr) {
        DebugLine("kv7z: " + why);
        return kExtractNoFormat;
    }
    const std::optional<sz::GUID> format = library->FindFormat("7z");
    if (!format) {
        DebugLine("kv7z: 7-Zip's library " + library->path() + " has no 7z format");
        return kExtractNoFormat;
    }
    // The stream outlives the handler, which holds a reference to it until released.
    CInFileStream input;
    CKv7zOpenCallBack openCallback(sink);
    ComPtr<IInArchive> archive(library->CreateArchive(*format));
    if (!archive) {
        DebugLine("kv7z: 7-Zip's library " + library->path() + " cannot make a 7z handler");
        return kExtractNoFormat;
    }
    const bool followed = follow != nullptr && follow->ranges != nullptr;

    if (!input.Open(archivePath)) {
        if (follow != nullptr) {
            // The transfer has already ended and moved its temporary: nothing of the archive's own.
            follow->interrupted = RangeState::kEnded;
        }
        ConsoleLine(std::string("ERROR: ") + archivePath + " : " + std::strerror(errno));
        return kExtractFailed;
    }
    if (followed) {
        input.Follow(follow->ranges, follow->stop, follow->successor);
    }
    // A read the transfer could not serve says so, whatever the library made of it.
    struct NoteInterruption {
        CInFileStream& input;
        FollowedArchive* follow;
        ~NoteInterruption() {
            if (follow != nullptr) {
                follow->interrupted = input.Interrupted();
                if (input.Ranges())
                    follow->ranges = input.Ranges();
            }
        }
    } note{input, follow};
    const std::uint64_t atStartOnly = 0;
    const sz::HRESULT opened = archive->Open(&input, &atStartOnly, &openCallback);
    if (opened != sz::S_OK) {
        ConsoleLine(std::string("ERROR: ") + archivePath + " : Can not open the file as archive");
        return kExtractFailed;
    }
    if (const std::uint32_t flags = ArchiveErrorFlags(*library, archive.get()); flags != 0) {
        ConsoleLine(std::string("ERROR: ") + archivePath + " : Headers Error (flags " + HresultText(flags) +
                    ")");
        archive->Close();
        return kExtractFailed;
    }

    std::vector<IndexedFile> files;
    const std::uint64_t unpacked = TotalSize(*library, archive.get(), sink != nullptr ? &files : nullptr);
    if (sink != nullptr && !sink->IndexRead(files)) {
        ConsoleLine("Extraction stopped");
        archive->Close();
        return kExtractFailed;
    }
    files = {};  // the extraction's own memory is what it was without the list
    openCallback.SetTotal(unpacked);
    const unsigned threads = !followed                 ? std::thread::hardware_concurrency()
                             : follow->decodingThreads ? follow->decodingThreads(unpacked)
                                                       : 1u;
    SetDecodingThreads(archive, threads);
    DebugLine("kv7z: decoding threads " + std::to_string(threads));
    CKv7zEctractCallback callback(openCallback.sink(), outputFolder != nullptr ? outputFolder : "", library,
                                  archive.get());
    callback.SetItemLines(g_itemLines.load());
    if (destination != nullptr)
        callback.RefuseDownloadFolder(destination->finalFolder, destination->downloadFolder);
    if (!callback.Init()) {
        ConsoleLine(std::string("ERROR: Can not create output folder ") + (outputFolder ? outputFolder : ""));
        archive->Close();
        failure = {true, outputFolder != nullptr ? outputFolder : ""};
        return kExtractFailed;
    }
    if (only != nullptr) {
        std::uint32_t count = 0;
        // 7-Zip walks the list once, in order: an unsorted or repeated number, or one past the end,
        // would be skipped or misread rather than refused.
        const bool sound =
            archive->GetNumberOfItems(&count) == sz::S_OK &&
            std::adjacent_find(only->begin(), only->end(), std::greater_equal<>()) == only->end() &&
            (only->empty() || only->back() < count);
        if (!sound) {
            ConsoleLine(std::string("ERROR: ") + archivePath + " : no such items");
            archive->Close();
            return kExtractFailed;
        }
        if (only->empty()) {
            archive->Close();
            return kExtractOk;
        }
    }
    const sz::HRESULT extracted =
        only != nullptr
            ? archive->Extract(only->data(), static_cast<std::uint32_t>(only->size()), 0, &callback)
            : archive->Extract(nullptr, 0xFFFFFFFFu, 0, &callback);
    const std::uint32_t flags = ArchiveErrorFlags(*library, archive.get());
    archive->Close();
    // The first failure decides: an item the folder refused is not the archive's fault.
    if (!callback.localFailure().empty()) {
        failure = {true, callback.localFailure()};
    }
    if (extracted != sz::S_OK) {
        if (callback.stopped())
            ConsoleLine("Extraction stopped");
        else if (extracted != kCallbackStop)
            ConsoleLine(std::string("ERROR: ") + archivePath + " : " + HresultText(extracted));
        return kExtractFailed;
    }
    if (flags != 0) {
        ConsoleLine(std::string("ERROR: ") + archivePath + " : Data Error (flags " + HresultText(flags) +
                    ")");
        return kExtractFailed;
    }
    callback.FlushProgress();
    return callback.failedItems() == 0 ? kExtractOk : kExtractFailed;
}

}  // namespace

void SetExtractItemLines(ExtractItemLines lines) {
    g_itemLines.store(lines);
}

unsigned FollowedDecodingThreads(const ArrivalSample& sample) {
    // One modest core's LZMA2 output (the slower end of what desktops do); what that means in
    // archive bytes follows from how well the archive packed.
    constexpr double kOneCoreUnpackedPerSecond = 40e6;
    const unsigned cores = std::max(1u, sample.cores);
    if (sample.presentBytes >= sample.archiveBytes)
        return cores;
    if (sample.seconds <= 0 || sample.unpackedBytes == 0)
        return 1;
    const double arrival = static_cast<double>(sample.arrivedBytes) / sample.seconds;
    const double oneCore = kOneCoreUnpackedPerSecond * static_cast<double>(sample.archiveBytes) /
                           static_cast<double>(sample.unpackedBytes);
    return arrival > oneCore ? cores : 1;
}

int ExtractArchive(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink) {
    return ExtractArchive(outputFolder, archivePath, sink, nullptr);
}

int ExtractArchive(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink,
                   ExtractFailure* failure) {
    return ExtractArchive(outputFolder, archivePath, sink, failure, nullptr);
}

int ExtractArchive(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink,
                   ExtractFailure* failure, FollowedArchive* follow) {
    return ExtractArchive(outputFolder, archivePath, sink, failure, follow, nullptr);
}

namespace {

int RunExtract(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink,
               ExtractFailure* failure, FollowedArchive* follow, const ExtractDestination* destination,
               const std::vector<std::uint32_t>* only) {
    ExtractFailure why;
    if (failure != nullptr)
        *failure = why;
    if (archivePath == nullptr)
        return kExtractNoArchive;
    DebugLine("kv7z----------------+1");
    DebugLine(archivePath);
    int result = kExtractNoFormat;
    // On a thread of its own at background priority: 7-Zip's decoding threads start from it and
    // inherit that, the files it writes go at the lowest best-effort I/O priority, and the caller (a
    // worker that goes on to other steps) keeps its own.
    RunAtBackgroundPriority([&] {
        try {
            result = Extract(outputFolder, archivePath, sink, why, follow, destination, only);
        } catch (...) {
            result = kExtractNoFormat;
        }
    });
    if (failure != nullptr && result == kExtractFailed)
        *failure = why;
    return result;
}

}  // namespace

int ExtractArchive(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink,
                   ExtractFailure* failure, FollowedArchive* follow, const ExtractDestination* destination) {
    return RunExtract(outputFolder, archivePath, sink, failure, follow, destination, nullptr);
}

int ExtractArchiveItems(const char* outputFolder, const char* archivePath,
                        const std::vector<std::uint32_t>& items, ISevenZipCallback* sink,
                        ExtractFailure* failure, const ExtractDestination* destination) {
    return RunExtract(outputFolder, archivePath, sink, failure, nullptr, destination, &items);
}

ExtractObstacle FindExtractObstacle(const std::string& outputFolder, const std::string& failedPath) {
    std::string folder = outputFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const auto writable = [](const std::string& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; };
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        const std::string parent = folder.substr(0, folder.find_last_of('/'));
        return {folder, writable(parent.empty() ? "/" : parent) ? "无法创建" : "所在文件夹不可写入"};
    }
    if (!S_ISDIR(st.st_mode))
        return {folder, "是一个文件,这里需要文件夹"};
    // A trailing '/' marks a path where a folder must go.
    const bool wantFolder = !failedPath.empty() && failedPath.back() == '/';
    std::string relative = failedPath.rfind(folder + "/", 0) == 0 ? failedPath.substr(folder.size() + 1) : "";
    while (!relative.empty() && relative.back() == '/')
        relative.pop_back();
    std::string at = folder;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string part = relative.substr(0, slash);
        relative = slash == std::string::npos ? "" : relative.substr(slash + 1);
        if (part.empty())
            continue;
        const std::string next = at + "/" + part;
        if (::lstat(next.c_str(), &st) != 0) {
            // Missing: it could not be made in a folder that does not let us write.
            return writable(at) ? ExtractObstacle{next, "无法写入"} : ExtractObstacle{at, "不可写入"};
        }
        if (S_ISLNK(st.st_mode))
            return {next, "是一个链接,不会跟随"};
        if (!relative.empty() && !S_ISDIR(st.st_mode))
            return {next, "是一个文件,这里需要文件夹"};
        if (relative.empty()) {
            if (wantFolder && !S_ISDIR(st.st_mode))
                return {next, "是一个文件,这里需要文件夹"};
            if (!wantFolder && S_ISDIR(st.st_mode))
                return {next, "是一个文件夹,这里需要文件"};
            return writable(at) ? ExtractObstacle{next, "无法写入"} : ExtractObstacle{at, "不可写入"};
        }
        at = next;
    }
    return writable(at) ? ExtractObstacle{at, "无法写入"} : ExtractObstacle{at, "不可写入"};
}

}  // namespace orvex
