/*
 * Checks CDeCompressProgress, which turns SetTotal and SetCompleted calls into ProgressBlock
 * snapshots sent through a bound ExtractProgressPoster. It is tested both on its own and during a
 * real ExtractArchive run. ExtractionMilestones is then checked across consecutive runs of one
 * object.
 */
#include "workflow/extract_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/extract_fixtures.h"
#include "workflow/extract_archive.h"
#include "workflow/extraction_milestones.h"

namespace orvex {
namespace {

// One call to the poster, with the block copied by value so that later progress cannot alter it.
struct Posted {
    unsigned message;
    ProgressBlock block;
    std::intptr_t tag;
};

// The returned poster holds a reference to into, so the vector must outlive every sink it is bound
// to. It always reports the post as accepted.
ExtractProgressPoster Collect(std::vector<Posted>& into) {
    return [&into](unsigned message, const ProgressBlock& block, std::intptr_t tag) {
        into.push_back({message, block, tag});
        return true;
    };
}

TEST(CDeCompressProgress, PostsASnapshotPerCompletedValue) {
    std::vector<Posted> posted;
    CDeCompressProgress sink;
    EXPECT_EQ(sink.total(), 0u);
    // Before any progress arrives, a fresh sink reports a total of 0 and a completed value of 1.
    EXPECT_EQ(sink.completed(), 1u);
    const std::uint64_t early = 5;
    EXPECT_EQ(sink.SetCompleted(&early), 0);  // no window yet: nothing posted

    sink.Bind(Collect(posted));
    EXPECT_EQ(sink.SetTotal(1000), 0);
    const std::uint64_t values[] = {10, 500, 1000};
    for (const std::uint64_t& v : values)
        EXPECT_EQ(sink.SetCompleted(&v), 1);
    EXPECT_EQ(sink.SetCompleted(nullptr), 0);

    // Each message keeps the values of its own moment, however late the window reads it.
    ASSERT_EQ(posted.size(), 3u);
    for (std::size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(posted[i].message, 1326u);
        EXPECT_EQ(posted[i].tag, 5665);
        EXPECT_EQ(posted[i].block.total, 1000u);
        EXPECT_EQ(posted[i].block.completed, values[i]);
    }
    // Afterwards completed() holds the last value reported, 1000.
    EXPECT_EQ(sink.completed(), 1000u);

    // A poster that refuses the message makes SetCompleted return 0.
    CDeCompressProgress refused([](unsigned, const ProgressBlock&, std::intptr_t) { return false; });
    EXPECT_EQ(refused.SetCompleted(&early), 0);
}

TEST(CDeCompressProgress, ExtractionPostsSteadyProgressUpToTheTotal) {
    test::TempDir dir;
    std::mt19937 gen(7);
    std::uint64_t total = 0;
    MakeDirectories(dir / "src");
    for (int i = 0; i < 6; ++i) {
        // Six files of 100000 to 105000 bytes, 615000 bytes in total. Each byte takes one of 16
        // values, so the data still compresses but is not trivial.
        std::string bytes(100000 + 1000 * i, '\0');
        for (char& c : bytes)
            c = static_cast<char>(gen() % 16);
        total += bytes.size();
        test::WriteFile(dir / ("src/f" + std::to_string(i)), bytes);
    }
    ASSERT_TRUE(test::Make7z(dir / "src", dir / "a.7z"));

    std::vector<Posted> posted;
    CDeCompressProgress sink(Collect(posted));
    testing::internal::CaptureStdout();
    const int rc = ExtractArchive(dir.path().c_str(), (dir / "a.7z").c_str(), &sink);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, kExtractOk);

    // Progress along the way (every file is more than a percent of the whole), but at most about one
    // message per percent.
    ASSERT_GE(posted.size(), 6u);
    // Each file is about a sixth of the total, so there is at least one post per file; the upper
    // bound allows roughly one post per percent.
    EXPECT_LE(posted.size(), 110u);
    std::uint64_t last = 0;
    for (const Posted& p : posted) {
        // Every snapshot carries the full total, completed never goes back, and the last snapshot
        // reaches the total.
        EXPECT_EQ(p.block.total, total);
        EXPECT_GE(p.block.completed, last);
        last = p.block.completed;
    }
    EXPECT_EQ(last, total);
}

TEST(ExtractionMilestones, EachMilestoneOncePerRun) {
    struct Case {
        std::vector<std::vector<int>> runs;    // progress values of consecutive extractions
        std::vector<std::vector<int>> record;  // what each run records
    };
    // The expected lists fit milestones at 5, 30 and 100 percent. Each milestone is recorded once,
    // with the value that first reaches or passes it, and one object keeps them across runs. So in
    // the first case 40 passes both 5 and 30 and is recorded twice, while the second run records
    // nothing.
    const Case cases[] = {
        {{{3, 40, 100}, {0, 50, 100}}, {{40, 40, 100}, {}}},
        {{{5, 29, 30, 99, 100, 100}}, {{5, 30, 100}}},
        {{{4, 29}, {31}, {100}}, {{29}, {31}, {100}}},
        {{{100}}, {{100, 100, 100}}},
        {{{0, 4}}, {{}}},
    };
    for (const Case& c : cases) {
        ExtractionMilestones marks;
        for (std::size_t run = 0; run < c.runs.size(); ++run) {
            std::vector<int> recorded;
            for (int percent : c.runs[run])
                marks.ReportExtractionMilestone(percent, [&](int value) { recorded.push_back(value); });
            EXPECT_EQ(recorded, c.record[run]) << "case " << (&c - cases) << " run " << run;
        }
    }
    // The milestone text is the percentage followed by a percent sign.
    EXPECT_EQ(SoulExtractedText(40), "40%");
}

}  // namespace
}  // namespace orvex
