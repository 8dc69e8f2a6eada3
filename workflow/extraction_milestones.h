// The three extraction milestones (5 %, 30 %, 100 %), each reported at most once per run of the
// program: the marks are never reset, not even by a restart of the download phase.
//
// OrvexDlg keeps one ExtractionMilestones for the whole run and, in its WM_EXTRACT_PROGRESS handler
// (window thread only), passes the extraction bar's position:
//     m_extractMilestones.ReportExtractionMilestone(bar.position(), [this](int percent) {
//         WriteStatusRecord(10) with "SoulExtracted" = SoulExtractedText(percent);
//         ReportEventAsync(10);
//     });
#pragma once

#include <functional>
#include <string>

namespace orvex {

class ExtractionMilestones {
public:
    // Writes the "Decompress" status record with the given percentage and raises event 10.
    using Record = std::function<void(int percent)>;

    // Calls record once for each milestone that percent reaches for the first time, in order:
    // percent >= 5, percent >= 30 (both with percent itself), percent == 100 (with 100).
    void ReportExtractionMilestone(int percent, const Record& record);

private:
    bool m_reported[3] = {false, false, false};
};

// The "SoulExtracted" value: the percentage formatted "%d%%".
std::string SoulExtractedText(int percent);

}  // namespace orvex
