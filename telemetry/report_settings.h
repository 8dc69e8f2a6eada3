// Where reports go and how they are signed. The values are build settings (ORVEX_REPORT_URL,
// ORVEX_REPORT_APP_KEY, ORVEX_REPORT_SECRET); the secret signs reports and is never sent or logged.
#pragma once

#include <string>

namespace orvex {

struct ReportSettings {
    std::string url;         // plain-HTTP URL whose path is "/mobile/event"
    std::string appKey;      // sent as "AppKey" and first part of the signed text
    std::string signSecret;  // last part of the signed text; never sent
};

std::string ReportUrl();
std::string ReportAppKey();
std::string ReportSignSecret();

// The three build settings together.
ReportSettings BuiltInReportSettings();

}  // namespace orvex
