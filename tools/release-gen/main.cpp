// orvex-release-gen: writes a content-host tree for one release (see release_gen.h).
//
//   orvex-release-gen --out DIR [--game DIR | --make-game DIR | --archive FILE] [--version V]
//                     [--archive-folder N] [--package-folder N] [--package-size BYTES]
//                     [--data-sizes B,B,...] [--files N --file-size BYTES] [--mix blocks|files]
//                     [--level L] [--solid-block SIZE] [--seed S]
//
// --game packs an existing folder; --make-game first generates one there (kept afterwards); with
// neither, a generated game folder is used and removed at the end. --archive serves a 7z archive
// made elsewhere as it is, packing nothing. --mix files makes every other data file text and the
// rest random; blocks (the default) mixes both within each file. --solid-block caps 7zz's solid
// blocks (bytes, or with a K, M or G suffix; "off" or 0 leaves the limit to 7-Zip; 4M by default).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tools/release-gen/release_gen.h"
#include "workflow/finishing.h"

namespace {

int Usage() {
    std::fputs(
        "usage: orvex-release-gen --out DIR [--game DIR | --make-game DIR | --archive FILE] [--version V]\n"
        "         [--archive-folder N] [--package-folder N] [--package-size BYTES]\n"
        "         [--data-sizes B,B,...] [--files N --file-size BYTES] [--mix blocks|files]\n"
        "         [--level L] [--solid-block SIZE] [--seed S]\n"
        "  --mix files        every other data file text, the rest random\n"
        "                     (default: blocks, both within each file)\n"
        "  --solid-block SIZE largest solid block: bytes, or with a K, M or G suffix; off or 0 for\n"
        "                     7-Zip's own (default: 4M)\n",
        stderr);
    return 2;
}

std::vector<std::uint64_t> ParseSizes(const std::string& text) {
    std::vector<std::uint64_t> sizes;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        sizes.push_back(std::strtoull(text.substr(start, end - start).c_str(), nullptr, 10));
        start = end + 1;
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    orvex::release::ReleaseSpec release;
    orvex::release::GameSpec game;
    std::string gameFolder, makeGame;
    long files = -1;
    std::uint64_t fileSize = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const std::string value = argv[++i];
        if (arg == "--out")
            release.outFolder = value;
        else if (arg == "--game")
            gameFolder = value;
        else if (arg == "--make-game")
            makeGame = value;
        else if (arg == "--archive")
            release.archiveFile = value;
        else if (arg == "--version")
            release.version = value;
        else if (arg == "--archive-folder")
            release.archiveFolder = std::atoi(value.c_str());
        else if (arg == "--package-folder")
            release.packageFolder = std::atoi(value.c_str());
        else if (arg == "--package-size")
            release.packageSize = std::strtoull(value.c_str(), nullptr, 10);
        else if (arg == "--data-sizes")
            game.dataSizes = ParseSizes(value);
        else if (arg == "--files")
            files = std::atol(value.c_str());
        else if (arg == "--file-size")
            fileSize = std::strtoull(value.c_str(), nullptr, 10);
        else if (arg == "--mix" && (value == "blocks" || value == "files"))
            game.mix = value == "files" ? orvex::release::DataMix::kFiles : orvex::release::DataMix::kBlocks;
        else if (arg == "--solid-block") {
            if (!orvex::release::ParseBlockSize(value, &release.solidBlockBytes))
                return Usage();
        } else if (arg == "--level")
            release.level = std::atoi(value.c_str());
        else if (arg == "--seed")
            game.seed = release.seed = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else
            return Usage();
    }
    const int sources = int{!gameFolder.empty()} + int{!makeGame.empty()} + int{!release.archiveFile.empty()};
    if (release.outFolder.empty() || sources > 1)
        return Usage();
    if (files >= 0)
        game.dataSizes.assign(static_cast<std::size_t>(files), fileSize);

    std::string error;
    bool temporary = false;
    if (gameFolder.empty() && release.archiveFile.empty()) {
        temporary = makeGame.empty();
        gameFolder =
            temporary ? orvex::TempDirectory() + "orvex-game-" + std::to_string(::getpid()) : makeGame;
        if (!orvex::release::GenerateGameFolder(gameFolder, game, &error)) {
            std::fprintf(stderr, "orvex-release-gen: %s\n", error.c_str());
            return 1;
        }
    }
    release.gameFolder = gameFolder;
    const bool ok = orvex::release::WriteRelease(release, nullptr, &error);
    if (temporary)
        orvex::RemoveTree(gameFolder);
    if (!ok) {
        std::fprintf(stderr, "orvex-release-gen: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
