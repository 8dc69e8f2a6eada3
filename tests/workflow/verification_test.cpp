/*
 * Checks how the workflow dialog tests downloaded files against a release list. A file of the
 * listed size and hash passes and has its hash cached. A complete .bv! temporary is renamed into
 * place and its companions are removed. Anything short, unfinished, unlisted or of the wrong size
 * is refused and left as it was. The last test runs the verify and hash workers on threads at
 * once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "down/piece_record.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/fake_view.h"
#include "workflow/file_hash.h"
#include "workflow/orvex_dlg.h"

namespace orvex {
namespace {

// Lowercase hexadecimal with no prefix or leading zeros, the form in which the list's hash column
// is written here.
std::string HexOf(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// A release list naming two files with the hashes and sizes of the given contents.
class Verification : public ::testing::Test {
protected:
    void SetUp() override {
        std::string list;
        // Each line holds the name, then [t], the size in bytes, the hash and [1], each in
        // brackets. The size and hash come from the same strings the tests later write, so a
        // written copy matches its entry.
        for (const auto& [name, content] : {std::pair{kGlimName, glim}, std::pair{kDataName, data}}) {
            list += std::string(name) + " [t] [" + std::to_string(content.size()) + "] [" +
                    HexOf(HashBytes(reinterpret_cast<const unsigned char*>(content.data()), content.size())) +
                    "] [1]\n";
        }
        ASSERT_TRUE(test::WriteFile(listDir / kListFile, list));
        dlg.ParseList(listDir.path());
        ASSERT_EQ(dlg.ListEntries().size(), 2u);
    }

    const std::string glim = std::string(70000, 'g') + "tail";
    const std::string data = "data package bytes";
    test::TempDir listDir;
    test::TempDir dir;
    // Members are built in declaration order, so the view exists before dlg takes it. The list
    // lives in listDir, apart from dir, where the files under test go.
    test::FakeView view;
    OrvexDlg dlg{view};
};

TEST_F(Verification, MatchingFilePassesAndIsRemembered) {
    const std::string path = dir / kGlimName;
    ASSERT_TRUE(test::WriteFile(path, glim));
    EXPECT_TRUE(dlg.VerifyFile(kGlimName, path));
    EXPECT_TRUE(dlg.HashCached(path));
}

TEST_F(Verification, CompletePartialFileIsPromoted) {
    const std::string path = dir / kDataName;
    // The temporary holds every listed byte and has its companion beside it, and the check renames
    // it to the final name.
    ASSERT_TRUE(test::WriteFile(path + ".bv!", data));
    ASSERT_TRUE(test::WriteFile(path + ".bv$", "companion"));
    EXPECT_TRUE(dlg.VerifyFile(kDataName, path));
    EXPECT_EQ(test::ReadFile(path), data);
    EXPECT_FALSE(FileExists(path + ".bv!"));
    EXPECT_FALSE(FileExists(path + ".bv$"));
}

TEST_F(Verification, PartialFileOneByteShortIsLeftAlone) {
    const std::string path = dir / kDataName;
    const std::string shortData = data.substr(0, data.size() - 1);
    // At 17 of the listed 18 bytes the temporary fails, and nothing is renamed or removed.
    ASSERT_TRUE(test::WriteFile(path + ".bv!", shortData));
    ASSERT_TRUE(test::WriteFile(path + ".bv$", "companion"));
    EXPECT_FALSE(dlg.VerifyFile(kDataName, path));
    EXPECT_EQ(test::ReadFile(path + ".bv!"), shortData);
    EXPECT_TRUE(FileExists(path + ".bv$"));
    EXPECT_FALSE(FileExists(path));
}

// A temporary fetched in pieces has its full length long before it holds every byte: its piece
// record decides, and a finished one goes with the promotion.
TEST_F(Verification, FullLengthPartialFileWithUnfinishedPiecesIsLeftAlone) {
    const std::string path = dir / kDataName;
    const std::string partial = path + ".bv!";
    ASSERT_TRUE(test::WriteFile(partial, data));
    PieceRecord record;
    record.length = static_cast<std::int64_t>(data.size());
    // The piece size is half the 18-byte length, 9, and never less than 1. Every piece is marked
    // done and none is in flight, except piece 0, which is left unfinished.
    record.pieceSize = std::max<std::int64_t>(record.length / 2, 1);
    record.done.assign(static_cast<std::size_t>(record.Pieces()), true);
    record.inFlight.assign(static_cast<std::size_t>(record.Pieces()), 0);
    record.done[0] = false;
    ASSERT_TRUE(WritePieceRecord(PieceRecordPathFor(partial), record));
    EXPECT_FALSE(dlg.VerifyFile(kDataName, path));
    EXPECT_FALSE(FileExists(path));
    EXPECT_TRUE(FileExists(partial));

    // Once piece 0 is done the same bytes pass, and the piece record is removed along with the
    // temporary.
    record.done[0] = true;
    ASSERT_TRUE(WritePieceRecord(PieceRecordPathFor(partial), record));
    EXPECT_TRUE(dlg.VerifyFile(kDataName, path));
    EXPECT_FALSE(FileExists(partial));
    EXPECT_FALSE(FileExists(PieceRecordPathFor(partial)));
}

TEST_F(Verification, PromotedFileIsHashedAfreshNotFromAnOldEntry) {
    const std::string path = dir / kDataName;
    ASSERT_TRUE(test::WriteFile(path, "damaged"));
    // Whatever entry this failed check leaves for the path, the later pass shows that the renamed
    // file was hashed itself.
    EXPECT_FALSE(dlg.VerifyFile(kDataName, path));
    ::unlink(path.c_str());  // deleted without forgetting it: the promotion must not trust the entry
    ASSERT_TRUE(test::WriteFile(path + ".bv!", data));
    EXPECT_TRUE(dlg.VerifyFile(kDataName, path));
}

TEST_F(Verification, RedownloadedFileIsHashedAfresh) {
    const std::string path = dir / kGlimName;
    ASSERT_TRUE(test::WriteFile(path, "damaged"));
    EXPECT_FALSE(dlg.VerifyFile(kGlimName, path));
    ::unlink(path.c_str());
    // ForgetFileHash drops the path's entry, as HashCached then shows, before the good content is
    // written back.
    dlg.ForgetFileHash(path);
    EXPECT_FALSE(dlg.HashCached(path));
    ASSERT_TRUE(test::WriteFile(path, glim));
    EXPECT_TRUE(dlg.VerifyFile(kGlimName, path));
}

TEST_F(Verification, RefusalsThatTouchNothing) {
    const std::string path = dir / kGlimName;
    ASSERT_TRUE(test::WriteFile(path, glim));
    // An empty name or an empty path is refused before the file is hashed, so nothing is cached
    // after either.
    EXPECT_FALSE(dlg.VerifyFile("", path));
    EXPECT_FALSE(dlg.VerifyFile(kGlimName, ""));
    EXPECT_FALSE(dlg.HashCached(path));
    EXPECT_FALSE(dlg.VerifyFile(kGlimName, dir / "missing"));
    // A file the list does not name expects 0, which no real content here hashes to.
    EXPECT_FALSE(dlg.VerifyFile("unlisted.pkd", path));
}

// Sizes are compared whole: a file 4 GiB shorter or longer than listed has the same low 32 bits of
// size, and is still the wrong file. Sparse files, so nothing of that size is written.
TEST(VerificationSizes, SizesDifferingByFourGiBNeverMatch) {
    // 2^32 + 100 has the same low 32 bits as 100, the size of the short files written below.
    constexpr std::int64_t k4GiB = std::int64_t{1} << 32;
    const std::int64_t listed = k4GiB + 100;
    test::TempDir dir;
    test::FakeView view;
    OrvexDlg dlg{view};
    ASSERT_TRUE(test::WriteFile(dir / kListFile, std::string(kArchiveName) + " [a] [" +
                                                     std::to_string(listed) + "] [abcd] [1]\n" + kDataName +
                                                     " [t] [100] [1] [1]\n"));
    ASSERT_TRUE(dlg.ParseList(dir.path()).Ok());
    ASSERT_EQ(dlg.ExpectedSize(kArchiveName), listed);
    const auto sized = [](const std::string& path, std::int64_t length) {
        // Creates or empties the file and sets its length with ftruncate, which writes no data.
        // close runs whenever open worked, even after a failed truncate, and the result is true
        // only if all three steps succeed.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
        return fd >= 0 && ::close(fd) == 0 && ok;
    };

    // The archive, hashed while it arrived: only its whole listed size is promoted.
    const std::string archive = dir / kArchiveName;
    ASSERT_TRUE(sized(archive + ".bv!", 100));
    // The 100-byte temporary is refused, although 100 equals the listed size modulo 2^32, and it
    // stays in place.
    EXPECT_FALSE(dlg.PromoteArchive(archive, 0xABCD));
    EXPECT_TRUE(FileExists(archive + ".bv!"));
    ASSERT_TRUE(sized(archive + ".bv!", listed));
    EXPECT_TRUE(dlg.PromoteArchive(archive, 0xABCD));
    EXPECT_EQ(FileSize64(archive), listed);
    // With the temporary gone and the archive itself cut to 100 bytes, the call refuses again.
    ASSERT_TRUE(sized(archive, 100));
    EXPECT_FALSE(dlg.PromoteArchive(archive, 0xABCD));

    // A package temporary 4 GiB longer than listed is not taken for the package.
    const std::string data = dir / kDataName;
    ASSERT_TRUE(sized(data + ".bv!", k4GiB + 100));
    EXPECT_FALSE(dlg.VerifyFile(kDataName, data));
    EXPECT_FALSE(FileExists(data));
}

TEST_F(Verification, ParallelWorkersBothLandInTheCache) {
    const std::string glimPath = dir / kGlimName;
    const std::string dataPath = dir / kDataName;
    ASSERT_TRUE(test::WriteFile(glimPath, glim));
    ASSERT_TRUE(test::WriteFile(dataPath + ".bv!", data));
    // The cache lives across rounds, so each round forgets both entries first. It then hashes glim
    // twice at once, through a verify worker and a hash worker, beside a verify of data. Only the
    // first round promotes data's temporary, and later rounds check the promoted file.
    for (int round = 0; round < 20; ++round) {
        dlg.ForgetFileHash(glimPath);
        dlg.ForgetFileHash(dataPath);
        VerifyRequest a{kGlimName, false, glimPath, &dlg};
        VerifyRequest b{kDataName, false, dataPath, &dlg};
        HashRequest c{glimPath, 0, &dlg};
        std::thread ta([&] { VerifyWorker(a); });
        std::thread tb([&] { VerifyWorker(b); });
        std::thread tc([&] { HashWorker(c); });
        // All three threads are joined before any result field is read.
        ta.join();
        tb.join();
        tc.join();
        EXPECT_TRUE(a.result);
        EXPECT_TRUE(b.result);
        EXPECT_EQ(c.result, dlg.ExpectedHash(kGlimName));
        EXPECT_TRUE(dlg.HashCached(glimPath));
        EXPECT_TRUE(dlg.HashCached(dataPath));
    }
}

}  // namespace
}  // namespace orvex
