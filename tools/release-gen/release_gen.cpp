/*
 * Builds a content-host tree for one release. GenerateGameFolder writes a game folder whose bytes
 * all come from one seeded mt19937, so equal seeds and sizes give equal folders. PackFolder runs
 * 7zz over that folder, or PlaceArchive puts a ready archive in its place. WriteRelease then lays
 * out the archive, package and version folders, and writes one FormatListLine entry per file into
 * the list, followed by the version file. Errors come back as false, with the reason passed
 * through Fail.
 */
#include "tools/release-gen/release_gen.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "platform/files.h"
#include "workflow/archive_index.h"
#include "workflow/download_list.h"
#include "workflow/file_hash.h"

extern char** environ;

namespace orvex::release {
namespace {

// Writes the reason only when the caller gave a place for it. Returning false lets callers write
// "return Fail(...)".
bool Fail(std::string* error, const std::string& why) {
    if (error != nullptr)
        *error = why;
    return false;
}

std::string Slash(const std::string& folder) {
    // "out" becomes "out/" and "out/" stays as it is. An empty folder becomes "/".
    return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

bool WriteBytes(const std::string& path, const std::string& bytes, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream state is checked after close(), so a failure while flushing the last bytes also
    // counts as a write failure.
    return out ? true : Fail(error, "cannot write " + path);
}

// Writes size bytes in pieces: 4 KiB blocks that are random, or (when mixed) either random or a
// repeated phrase.
bool WriteDataFile(const std::string& path, std::uint64_t size, std::mt19937& gen, bool mixed,
                   std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    static const std::string phrase = "Aldmoor terrain tile; heightmap row; texture atlas entry. ";
    // One 4 KiB buffer is reused for every piece, and only its first n bytes are written. A size
    // of 10000 gives pieces of 4096, 4096 and 1808 bytes.
    std::string block(4096, '\0');
    for (std::uint64_t done = 0; done < size && out;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        // When mixed, one draw per piece decides between random bytes and the phrase; unmixed
        // files are random throughout. The phrase is indexed by the absolute offset done + i, so
        // it runs on across pieces.
        const bool random = !mixed || (gen() & 1) != 0;
        for (std::size_t i = 0; i < n; ++i)
            block[i] = random ? static_cast<char>(gen() & 0xff) : phrase[(done + i) % phrase.size()];
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    out.close();
    return out ? true : Fail(error, "cannot write " + path);
}

// Lines of words drawn from vocabulary: text whose redundancy LZMA finds only once it has seen the
// words, so each solid block pays again for learning them.
bool WriteTextFile(const std::string& path, std::uint64_t size, const std::vector<std::string>& vocabulary,
                   std::mt19937& gen, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        // Each line holds 4 to 14 words and ends with a newline. vocabulary must not be empty,
        // because a word is picked by gen() modulo its size.
        const std::uint32_t words = 4 + gen() % 11;
        for (std::uint32_t w = 0; w < words; ++w) {
            text += vocabulary[gen() % vocabulary.size()];
            text += w + 1 < words ? ' ' : '\n';
        }
    }
    // The last line overshoots, so the text is cut to exactly size bytes. A size of 0 writes an
    // empty file.
    text.resize(static_cast<std::size_t>(size));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return out ? true : Fail(error, "cannot write " + path);
}

std::vector<std::string> MakeVocabulary(std::mt19937& gen) {
    // 5000 words, each 2 to 9 lowercase letters long.
    std::vector<std::string> words(5000);
    for (std::string& word : words) {
        word.resize(2 + gen() % 8);
        for (char& c : word)
            c = static_cast<char>('a' + gen() % 26);
    }
    return words;
}

std::string RandomBytes(std::size_t n, std::mt19937& gen) {
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// The prepared archive at target: a hard link keeps a sparse archive of many GiB free and instant;
// across file systems it is copied.
bool PlaceArchive(const std::string& source, const std::string& target, std::string* error) {
    ::unlink(target.c_str());
    // The target was removed first, so a leftover from an earlier run cannot make link fail. When
    // link fails anyway (for example across file systems), copy_file overwrites instead.
    if (::link(source.c_str(), target.c_str()) == 0)
        return true;
    std::error_code copyError;
    if (!std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing,
                                    copyError))
        return Fail(error, "cannot copy " + source + " to " + target + ": " + copyError.message());
    return true;
}

}  // namespace

bool GenerateGameFolder(const std::string& folder, const GameSpec& spec, std::string* error) {
    const std::string root = Slash(folder);
    if (!MakeDirectories(root))
        return Fail(error, "cannot create " + root);
    // The order of draws matters: the icons take bytes from gen before the vocabulary and the data
    // files do. Reordering these steps changes every later byte for the same seed.
    std::mt19937 gen(spec.seed);
    if (!WriteBytes(root + "play.exe", "#!/bin/sh\necho \"Aldmoor is running\"\n", error) ||
        !WriteBytes(root + "autoUpdate.exe",
                    "#!/bin/sh\n# Leaves a trace of where it ran.\npwd > autoUpdate.ran\n", error) ||
        !WriteBytes(root + "x.ico", std::string("\0\0\1\0", 4) + RandomBytes(60, gen), error) ||
        !WriteBytes(root + "s.ico", std::string("\0\0\1\0", 4) + RandomBytes(60, gen), error))
        return false;
    ::chmod((root + "play.exe").c_str(), 0755);
    ::chmod((root + "autoUpdate.exe").c_str(), 0755);
    // The vocabulary is built only in kFiles mode, which is the only mode that reaches
    // WriteTextFile.
    const std::vector<std::string> vocabulary =
        spec.mix == DataMix::kFiles ? MakeVocabulary(gen) : std::vector<std::string>{};
    for (std::size_t i = 0; i < spec.dataSizes.size(); ++i) {
        // Data files are grouped a hundred to a subfolder: file 250 becomes data/2/250.bin.
        const std::string sub = root + "data/" + std::to_string(i / 100) + "/";
        if (!MakeDirectories(sub))
            return Fail(error, "cannot create " + sub);
        const std::string path = sub + std::to_string(i) + ".bin";
        // In kFiles mode, even indices are text and odd ones are wholly random. In kBlocks mode,
        // every file mixes random and phrase pieces.
        const bool written =
            spec.mix == DataMix::kFiles && i % 2 == 0
                ? WriteTextFile(path, spec.dataSizes[i], vocabulary, gen, error)
                : WriteDataFile(path, spec.dataSizes[i], gen, spec.mix == DataMix::kBlocks, error);
        if (!written)
            return false;
    }
    return true;
}

bool ParseBlockSize(const std::string& text, std::uint64_t* bytes) {
    // "off" and "0" both give 0, which PackFolder reads as leaving the solid block size to 7-Zip.
    if (text == "off") {
        *bytes = 0;
        return true;
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // This rejects text with no leading digits (such as "" or "K") and more than one character
    // after the digits (such as "4MB").
    if (digits == 0 || digits + 1 < text.size())
        return false;
    unsigned shift = 0;
    if (digits < text.size()) {
        switch (text[digits]) {
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
            default:
                return false;
        }
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Checks before multiplying that value * 10 + digit still fits in 64 bits, so an over-long
        // number fails instead of wrapping.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // Ensures the shift loses no bits. "4M" gives 4 << 20 = 4194304.
    if (value > (UINT64_MAX >> shift))
        return false;
    *bytes = value << shift;
    return true;
}

bool PackFolder(const std::string& folder, const std::string& archive, int level,
                std::uint64_t solidBlockBytes, std::string* error) {
    ::unlink(archive.c_str());  // 7zz would otherwise update the old archive
    const std::string mx = "-mx=" + std::to_string(level);
    // Reads for example "-ms=4194304b". It is built in every case but appended only when a limit
    // is set.
    const std::string ms = "-ms=" + std::to_string(solidBlockBytes) + "b";
    std::vector<const char*> argv = {"7zz", "a", "-t7z", "-m0=lzma2", mx.c_str(), "-mf=off", "-bd"};
    if (solidBlockBytes != 0)
        argv.push_back(ms.c_str());
    // The archive path comes before ".", which names the game folder because the child starts
    // there. The null pointer ends argv for posix_spawnp.
    for (const char* tail : {archive.c_str(), ".", static_cast<const char*>(nullptr)})
        argv.push_back(tail);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> guard(
        &actions, posix_spawn_file_actions_destroy);
    // 7zz's standard output is discarded; standard error is left open, so its complaints still
    // show.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The child runs inside folder, so the paths stored in the archive are relative to it. This is
    // why WriteRelease passes an absolute archive path.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    if (posix_spawnp(&pid, "7zz", &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
        return Fail(error, "cannot run 7zz");
    int status = 0;
    // Anything other than a normal exit with status 0 fails, a death by signal included.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail(error, "7zz failed to pack " + folder);
    return true;
}

std::string FormatListLine(const ListLine& line) {
    char numbers[96];
    // A line reads "name [tag] [size] [hash] [folder]" followed by CRLF. Size 1536, hash 0xab and
    // folder 3 give "name [1] [1536] [000000ab] [3]".
    std::snprintf(numbers, sizeof numbers, "] [%lld] [%08x] [%d]\r\n", static_cast<long long>(line.size),
                  line.hash, line.folder);
    return line.name + " [" + line.tag + numbers;
}

bool WriteRelease(const ReleaseSpec& spec, std::vector<ListLine>* lines, std::string* error) {
    // The archive is packed from inside the game folder, where a relative output would point elsewhere.
    std::error_code absoluteError;
    const std::string out = Slash(std::filesystem::absolute(spec.outFolder, absoluteError).string());
    const std::string archiveDir = out + std::to_string(spec.archiveFolder) + "/";
    const std::string packageDir = out + std::to_string(spec.packageFolder) + "/";
    const std::string listDir = out + spec.version + "/";
    // The version becomes a directory name, so it is checked before any directory is created.
    if (spec.version.empty() || spec.version.find_first_of(" /\r\n") != std::string::npos)
        return Fail(error, "the version must be one path segment without blanks");
    for (const std::string& dir : {archiveDir, packageDir, listDir})
        if (!MakeDirectories(dir))
            return Fail(error, "cannot create " + dir);

    // The order of this vector is the order of the list: the archive, then its index line when
    // there is one, then the four package files.
    std::vector<std::pair<std::string, int>> files;  // name, folder
    if (spec.archiveFile.empty()) {
        if (!PackFolder(spec.gameFolder, archiveDir + kArchiveName, spec.level, spec.solidBlockBytes, error))
            return false;
    } else if (!PlaceArchive(spec.archiveFile, archiveDir + kArchiveName, error)) {
        return false;
    }
    files.emplace_back(kArchiveName, spec.archiveFolder);
    // The list vouches for the archive's index through a line of its own, so that an installer can
    // heal a folder from the archive's blocks and know them for this build's. An archive without a
    // sound 7z index (a stand-in of many GiB for a test) is listed without it.
    std::vector<ByteRange> indexRanges;
    // When IndexRangesOf finds no index, the archive is listed without the index line rather than
    // failing the release.
    if (IndexRangesOf(archiveDir + kArchiveName, &indexRanges)) {
        std::string index;
        // Either failure, reading the index or writing it, leaves the same message in error.
        if (!IndexBytes(archiveDir + kArchiveName, indexRanges, &index) ||
            !WriteBytes(archiveDir + kArchiveIndexListName, index, error))
            return Fail(error, "cannot write the index of " + archiveDir + kArchiveName);
        files.emplace_back(kArchiveIndexListName, spec.archiveFolder);
    }
    // The seed is mixed differently here than in GenerateGameFolder, so the package files do not
    // repeat the game folder's random bytes.
    std::mt19937 gen(spec.seed * 7919u + 17u);
    for (const char* name : {kGlimName, kDataName, kAltGlimName, kAltDataName}) {
        // Each of the four package files holds packageSize random bytes, drawn in turn from the
        // same generator.
        if (!WriteDataFile(packageDir + name, spec.packageSize, gen, false, error))
            return false;
        files.emplace_back(name, spec.packageFolder);
    }

    std::string list;
    std::vector<ListLine> written;
    for (const auto& [name, folder] : files) {
        // Size and hash are taken from the files as they now sit on disk, so a placed archive is
        // described exactly as it was found.
        const std::string path = out + std::to_string(folder) + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return Fail(error, "cannot examine " + path);
        ListLine line{name, "1", static_cast<std::int64_t>(st.st_size), FileHash(path), folder};
        list += FormatListLine(line);
        written.push_back(line);
    }
    // The list is written into the version folder, and the version file holds the bare version
    // name at the root of out. A failed list write returns before the version file is touched.
    if (!WriteBytes(listDir + kListFile, list, error) || !WriteBytes(out + kVersionFile, spec.version, error))
        return false;
    // Callers that do not need the lines, such as the command-line tool, pass a null pointer.
    if (lines != nullptr)
        *lines = std::move(written);
    return true;
}

}  // namespace orvex::release
