/*
 * Keeps three one-time milestone flags that persist across calls and formats the percentage text.
 */
#include "workflow/extraction_milestones.h"

namespace orvex {

void ExtractionMilestones::ReportExtractionMilestone(int percent, const Record& record) {
    auto mark = [&](int index, bool reached, int value) {
        if (!reached || m_reported[index])
            return;
        m_reported[index] = true;
        if (record)
            record(value);
    };
    // A first call with 40 records 40 twice, once for the 5 % mark and once for the 30 % mark.
    mark(0, percent >= 5, percent);
    mark(1, percent >= 30, percent);
    mark(2, percent == 100, 100);
}

std::string SoulExtractedText(int percent) {
    return std::to_string(percent) + "%";
}

}  // namespace orvex
