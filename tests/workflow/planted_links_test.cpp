// The installer's own files in the install folder against a link planted where each of them goes
// (another user can do that in a folder they can write): every call fails or refuses, and what the
// link names is left exactly as it was, existing or not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/fake_view.h"
#include "workflow/download_list.h"
#include "workflow/finishing.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"
#include "workflow/status_file.h"

namespace orvex {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr const char* kVictimText = "[Pause]\r\nDownloaded=1%\r\nkeep me\r\n";

struct LinkRow {
    const char* name;
    const char* file;  // where the link is planted, in the download folder
    // The installer's call; returns whether it reported success.
    std::function<bool(OrvexDlg& dlg, const std::string& folder)> call;
    bool expected;
};

// Creates the status file and writes a record, as an install and a pause do.
bool WriteStatus(const std::string& path) {
    const bool created = CreateStatusFile(path);
    StatusValues values;
    values.percent = 37;
    WriteStatusRecord(path, kEventPause, "", values, 0);
    return created;
}

const LinkRow kRows[] = {
    {"status file", "downinfo.ini",
     [](OrvexDlg&, const std::string& folder) { return WriteStatus(folder + "downinfo.ini"); }, false},
    {"release list", kListFile,
     [](OrvexDlg& dlg, const std::string& folder) {
         dlg.ParseList(folder);
         return !dlg.ListEntries().empty();
     },
     false},
};

TEST(PlantedLinks, NoFileOfTheInstallerIsWrittenThroughALink) {
    for (const LinkRow& row : kRows) {
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (dangling ? ", dangling link" : ", link to a file"));
            TempDir folder;
            TempDir elsewhere;
            const std::string victim = elsewhere / "victim";
            if (!dangling) {
                // A file that would also parse as a release list, so reading it would show.
                ASSERT_TRUE(WriteFile(victim, std::string(kVictimText) + "aldmoor.7z [a] [1] [aa] [1]\n"));
            }
            ASSERT_EQ(::symlink(victim.c_str(), (folder / row.file).c_str()), 0);
            test::FakeView view;
            OrvexDlg dlg{view};
            EXPECT_EQ(row.call(dlg, folder.path()), row.expected);
            if (dangling) {
                EXPECT_FALSE(FileExists(victim)) << "nothing is made where the link points";
            } else {
                EXPECT_EQ(ReadFile(victim), std::string(kVictimText) + "aldmoor.7z [a] [1] [aa] [1]\n");
            }
            struct stat st {};
            ASSERT_EQ(::lstat((folder / row.file).c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays as it was";
        }
    }
}

// A link in the download folder's place would send every download, and the emptying of that folder
// at the end, into the folder it names: the install folder is refused, and removing the download
// folder removes the link alone.
TEST(PlantedLinks, ALinkInTheDownloadFoldersPlaceIsRefusedAndNeverEmptied) {
    TempDir install;
    TempDir elsewhere;
    ASSERT_TRUE(WriteFile(elsewhere / "precious", "data"));
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (install / kDownloadFolderName).c_str()), 0);
    test::FakeView view;
    OrvexDlg dlg{view};
    SetStatusFilePath("");
    EXPECT_FALSE(dlg.AdoptInstallFolder(install.path()));
    EXPECT_EQ(StatusFilePath(), "");
    EXPECT_FALSE(FileExists(elsewhere / "downinfo.ini"));

    EXPECT_TRUE(RemoveTree(install / kDownloadFolderName));
    EXPECT_EQ(ReadFile(elsewhere / "precious"), "data");
    struct stat st {};
    EXPECT_NE(::lstat((install / kDownloadFolderName).c_str(), &st), 0) << "the link is gone";
}

}  // namespace
}  // namespace orvex
