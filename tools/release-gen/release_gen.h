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

// How the data files' bytes compress. kBlocks: every file is 4 KiB blocks, each either random or a
// repeated phrase. kFiles: files 0, 2, 4, ... are text (words of a fixed vocabulary, about 3:1
// under LZMA, and learnt anew by each solid block), the others random, as a game ships compressed
// textures and sounds beside scripts and tables.
enum class DataMix { kBlocks, kFiles };

// A game folder of the shape the installer expects: "play.exe", "autoUpdate.exe" (a shell script
// that writes its working folder into "autoUpdate.ran" there, marked executable), "x.ico", "s.ico"
// and data files "data/<n / 100>/<n>.bin" of the given sizes, about half of their bytes
// compressible (see DataMix). The same seed gives the same bytes.
struct GameSpec {
    std::vector<std::uint64_t> dataSizes = {65536, 100000, 1};
    std::uint32_t seed = 1;
    DataMix mix = DataMix::kBlocks;
};
bool GenerateGameFolder(const std::string& folder, const GameSpec& spec, std::string* error);

// The block size releases are packed with unless told otherwise: measured on a 1 GiB release of
// 2,048 files, half of them text (bench/heal/README.md), it keeps the archive within 1 % of 7-Zip's
// own choice while a heal of 1 % of the files fetches a small share of it.
inline constexpr std::uint64_t kDefaultSolidBlockBytes = std::uint64_t{4} << 20;

// "0" and "off" are 0 (7-Zip's own block size); otherwise a whole number of bytes, or of KiB, MiB
// or GiB with a K, M or G suffix (either case). False for anything else, or above 2^64 - 1.
bool ParseBlockSize(const std::string& text, std::uint64_t* bytes);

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
    // The largest solid block (7z folder) 7zz may make, in bytes; 0 leaves it to 7-Zip (-ms not
    // given), which puts a release of a few GiB in one block. A heal fetches every block that holds
    // a damaged file, so smaller blocks make it fetch less, at the price of a larger archive.
    std::uint64_t solidBlockBytes = kDefaultSolidBlockBytes;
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

// Runs 7zz to pack every item of folder into archive (replacing it), in solid blocks of at most
// solidBlockBytes (0: 7-Zip's own limit). Output discarded.
bool PackFolder(const std::string& folder, const std::string& archive, int level,
                std::uint64_t solidBlockBytes, std::string* error);

}  // namespace orvex::release
