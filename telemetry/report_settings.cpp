/*
 * Supplies the build-time report URL, app key and signing secret, together as ReportSettings.
 */
#include "telemetry/report_settings.h"

#include "telemetry/report_secret.h"

namespace orvex {

std::string ReportUrl() {
    return ORVEX_REPORT_URL_VALUE;
}

std::string ReportAppKey() {
    return ORVEX_REPORT_APP_KEY_VALUE;
}

std::string ReportSignSecret() {
    static const char kSecret[] = ORVEX_REPORT_SECRET_CHARS;
    // The length comes from sizeof less the terminating null, so embedded null characters stay.
    return std::string(kSecret, sizeof kSecret - 1);
}

ReportSettings BuiltInReportSettings() {
    return {ReportUrl(), ReportAppKey(), ReportSignSecret()};
}

}  // namespace orvex
