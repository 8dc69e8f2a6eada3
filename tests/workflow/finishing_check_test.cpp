/*
 * Tests RunFinishingCheck, which reads four readiness flags from FinishingInputs and reports its
 * effects through FinishingHooks callbacks and a WorkflowView. RecordingView turns each window
 * command into a text line, and the hooks push their calls into vectors, so each check compares
 * exact sequences of effects. The first test runs the check after each of the four parts
 * completes, for all 24 completion orders. The second test shows that when every part is ready,
 * only the caller whose claimFinishing returns true does the finishing work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "workflow/finishing.h"

namespace orvex {
namespace {

using test::TempDir;

// Records every window command as text.
class RecordingView : public WorkflowView {
public:
    // Each recorded command becomes one line, with bools printed by std::to_string as 0 or 1, so
    // "show 1025 0" means hide control 1025.
    void Show(int c, bool v) override { Add("show " + std::to_string(c) + " " + std::to_string(v)); }
    void Enable(int c, bool e) override { Add("enable " + std::to_string(c) + " " + std::to_string(e)); }
    void SetText(int c, const std::string& t) override { Add("text " + std::to_string(c) + " " + t); }
    // Commands the tests never compare do nothing; AskYesNo always answers no and ChooseFolder
    // returns no folder.
    void SetCheck(int, bool) override {}
    void SetBarPos(int, int) override {}
    void SetBarStyle(int, int) override {}
    void StartAnimation(int c) override { Add("start " + std::to_string(c)); }
    void StopAnimation(int c) override { Add("stop " + std::to_string(c)); }
    void StartTimer(int t, unsigned) override { Add("timer " + std::to_string(t)); }
    void StopTimer(int t) override { Add("stoptimer " + std::to_string(t)); }
    void Minimize() override {}
    void ShowAgreement() override {}
    void HideWindows() override {}
    bool AskYesNo(const std::string&, const std::string&) override { return false; }
    void ShowMessage(const std::string&, const std::string&) override {}
    std::optional<std::string> ChooseFolder(const std::string&, const std::string&) override { return {}; }
    std::string ReadText(int) override { return {}; }

    void Add(std::string s) { log.push_back(std::move(s)); }
    // Each step clears the log before calling RunFinishingCheck, so it holds only that call's
    // commands.
    std::vector<std::string> log;
};

// The last of the four parts to complete, whichever it is, finishes the installation; earlier calls
// only refresh the display, and set the download bar to 100 once the three downloads are in.
TEST(RunFinishingCheck, TheLastPartToCompleteFinishes) {
    const char* parts[] = {"archive", "extracted", "packages", "alt"};
    // The entries are indices into parts. Starting from sorted order, next_permutation visits all
    // 24 orders once each and then returns false.
    std::vector<int> order = {0, 1, 2, 3};
    // What each order produced: whether it finished, and whether the download bar was full before
    // the last part came in (only when the extraction is last).
    int ordersFinished = 0;
    // Collects labels in permutation order, so the expected list at the end follows the
    // lexicographic order of the index sequences.
    std::vector<std::string> barFullEarly;
    do {
        TempDir dir;
        const std::string install = dir / "game/";
        MakeDirectories(install + "tmp_download");
        // This marker file shows whether tmp_download still exists after each step.
        test::WriteFile(install + "tmp_download/downinfo.ini", "[Install]");
        InstallerConfig config;
        config.m_playLnkName = "Play";

        RecordingView view;
        bool finished = false;
        std::vector<std::string> calls;
        FinishingHooks hooks;
        hooks.refreshProgress = [&] { calls.push_back("refresh"); };
        hooks.setBarPos = [&](int c, int p) {
            calls.push_back("bar " + std::to_string(c) + " " + std::to_string(p));
        };
        // Returns true until setFinished runs, which in this test only happens at the last step.
        hooks.claimFinishing = [&] { return !finished; };
        hooks.setFinished = [&] { finished = true; };
        hooks.recordStep = [&](int code) { calls.push_back("record " + std::to_string(code)); };

        FinishingInputs in;
        in.installDir = install;
        in.config = &config;
        in.totalMb = 1234.56;
        in.desktop = dir / "desk";
        // Kept in the same index order as parts, so order[step] sets the flag of the part it
        // names.
        bool* flags[] = {&in.archiveReady, &in.archiveExtracted, &in.packagesReady, &in.altPackagesReady};
        std::string label;
        for (std::size_t step = 0; step < 4; ++step) {
            label += std::string(parts[order[step]]) + " ";
            *flags[order[step]] = true;
            calls.clear();
            view.log.clear();
            testing::internal::CaptureStdout();
            RunFinishingCheck(view, in, hooks);
            testing::internal::GetCapturedStdout();
            // True once the archive, packages and alt parts are in, whether or not the extraction
            // is done.
            const bool downloads = in.archiveReady && in.packagesReady && in.altPackagesReady;
            if (step < 3 && std::find(calls.begin(), calls.end(), "bar 1049 100") != calls.end()) {
                barFullEarly.push_back(label);
            }
            // For example, with the order archive, packages, alt, extracted, the third step
            // already adds the full bar, and the fourth step adds the bar, then record 9, then
            // record 8.
            std::vector<std::string> expected = {"refresh"};
            if (step == 3)
                expected = {"refresh", "bar 1049 100", "record 9", "record 8"};
            else if (downloads)
                expected.push_back("bar 1049 100");
            EXPECT_EQ(calls, expected) << label;
            EXPECT_EQ(finished, step == 3) << label;
            // The download folder goes, and the desktop entry appears, only at the finishing step.
            EXPECT_EQ(FileExists(install + "tmp_download/downinfo.ini"), step != 3) << label;
            EXPECT_EQ(FileExists(dir / "desk/Play.desktop"), step == 3) << label;
            if (step == 3) {
                // totalMb 1234.56 shows as 1234.6 on both sides of the text.
                const std::vector<std::string> window = {
                    "show 1025 0",    "show 1027 0",
                    "show 1028 0",    "enable 1029 1",
                    "show 1029 1",    "stop 6082",
                    "show 6082 0",    "show 1060 0",
                    "stoptimer 8899", "text 1039 下载量: 1234.6MB/1234.6MB"};
                EXPECT_EQ(view.log, window) << label;
            } else {
                EXPECT_TRUE(view.log.empty()) << label;
            }
        }
        ordersFinished += finished ? 1 : 0;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(ordersFinished, 24);
    const std::vector<std::string> extractionLast = {
        "archive packages alt ", "archive alt packages ", "packages archive alt ",
        "packages alt archive ", "alt archive packages ", "alt packages archive ",
    };
    // The six orders that end with index 1, the extraction.
    EXPECT_EQ(barFullEarly, extractionLast);
}

// Two workers completing at once, or a refresh after the end: the one that claims the finishing
// runs it; the others neither report nor touch the folder again.
TEST(RunFinishingCheck, FinishesOnceForTheClaimingCaller) {
    TempDir dir;
    const std::string install = dir / "game/";
    InstallerConfig config;
    RecordingView view;
    int claims = 0;
    std::vector<int> records;
    FinishingHooks hooks;
    // Counts every call, and only the first claim succeeds.
    hooks.claimFinishing = [&] { return ++claims == 1; };
    hooks.recordStep = [&](int code) { records.push_back(code); };
    // Aggregate initialisation depends on the field order of FinishingInputs: the four flags, the
    // install folder, the config, totalMb and the desktop folder.
    FinishingInputs in{true, true, true, true, install, &config, 1, dir / "desk"};
    for (int i = 0; i < 3; ++i) {
        // The folder is recreated before each call, so a folder left in place proves a later call
        // skipped the removal.
        MakeDirectories(install + "tmp_download");
        testing::internal::CaptureStdout();
        RunFinishingCheck(view, in, hooks);
        testing::internal::GetCapturedStdout();
        // The folder goes with the first call only; a later call leaves what is there.
        EXPECT_EQ(std::filesystem::exists(install + "tmp_download"), i != 0) << i;
    }
    // Every call asks to claim, but the step records 9 and 8 appear only once.
    EXPECT_EQ(claims, 3);
    EXPECT_EQ(records, (std::vector<int>{9, 8}));
}

}  // namespace
}  // namespace orvex
