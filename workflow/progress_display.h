// The texts of the progress display, as pure functions of the figures they show.
#pragma once

#include <cstdint>
#include <string>

namespace orvex {

// "速度: %.1f MB/S" from 1,024 bytes per millisecond on, else "速度: %.2f KB/S"; totalSpeed in bytes
// per millisecond (shown as KB/S).
std::string SpeedText(double totalSpeed);

// "预计时间: 00:%.2d:%.2d" for up to 30 minutes with a seconds part other than 0, else "--:--:--".
std::string TimeLeftText(std::uint64_t secondsLeft);

// "下载量: %.1fMB/%.1fMB".
std::string AmountText(double downloadedMb, double totalMb);

// The download percentage, truncated, at most 100; 0 while the total is not known.
int DownloadPercent(double downloadedMb, double totalMb);

// The extraction percentage, truncated: both counts compared in whole MiB, or in bytes while the
// total is under 1 MiB (0 for no total). A count above the total gives more than 100, up to 200, which
// the bar ignores.
int ExtractPercent(std::uint64_t total, std::uint64_t completed);

// The disk-space warning's text.
std::string DiskSpaceWarningText();
// The status line while stopped because the disk holding folder filled up ("" names none).
std::string DiskSpaceStatusText(const std::string& folder = {});
// Status line and message when neither host gave the version or the file list.
std::string ListUnavailableText();
// Status line and message when the install folder kept the verified archive from being unpacked;
// `where` names the place and what is wrong with it.
std::string ExtractObstacleStatusText(const std::string& where);
std::string ExtractObstacleWarningText(const std::string& where);

}  // namespace orvex
