// Builds a content-host tree for one release, for the integration tests, the demo and the benchmarks:
//
//   <out>/version.dat                      the release identifier
//   <out>/<version>/checkdownloadlist.dat  the file list (name [tag] [size] [hash] [folder])
//   <out>/<archive folder>/aldmoor.7z      the game folder packed by 7zz (LZMA2, no filters)
//   <out>/<package folder>/glim.pkd, data.pkd, glim_1.pkd, data_1.pkd
//
// Serve <out> as a host's base directory (plain HTTP and HTTPS alike).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::release {

// A game folder of the shape the installer expects: "play.exe", "autoUpdate.exe" (a shell script
// that writes its working folder into "autoUpdate.ran" there, marked executable), "x.ico", "s.ico"
// and data files "data/<n / 100>/<n>.bin" of the given sizes, half random and half repetitive so that
// they compress as game data does. The same seed gives the same bytes.
struct GameSpec {
    std::vector<std::uint64_t> dataSizes = {65536, 100000, 1};
    std::uint32_t seed = 1;
};
bool GenerateGameFolder(const std::string& folder, const GameSpec& spec, std::string* error);

struct ReleaseSpec {
    std::string gameFolder;  // packed as it is
    // An archive made elsewhere, served as the release's archive instead of packing gameFolder
    // (which is then not read): hard-linked into the tree when on the same file system, else
    // copied. For releases too large to pack for a test, such as a sparse file of many GiB.
    std::string archiveFile;
    std::string outFolder;  // the host's base directory; created when missing
    std::string version = "1000";
    int archiveFolder = 1;
    int packageFolder = 2;
    std::uint64_t packageSize = 4096;  // each of the four packages
    int level = 5;                     // 7zz -mx
    std::uint32_t seed = 1;
};

struct ListLine {
    std::string name;
    std::string tag;
    std::int64_t size = 0;  // bytes, any size a file can have
    std::uint32_t hash = 0;
    int folder = 0;
};

// One file line of the list: "<name> [<tag>] [<size>] [<hash, 8 hex digits>] [<folder>]\r\n".
std::string FormatListLine(const ListLine& line);

// Writes the whole tree; the lines written to the list, in order, go to *lines when given. Files of
// any size are listed with their whole size and the installer's file hash.
bool WriteRelease(const ReleaseSpec& spec, std::vector<ListLine>* lines, std::string* error);

// Runs 7zz to pack every item of folder into archive (replacing it). Output discarded.
bool PackFolder(const std::string& folder, const std::string& archive, int level, std::string* error);

}  // namespace orvex::release
