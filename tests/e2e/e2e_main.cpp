// The installer as the end-to-end tests run it: the product's start-up over the test hosts'
// configuration and CA (embedded with a higher priority), reporting to the test's receiver, with
// every window command written to a trace file so the test can follow the labels.
//   orvex_e2e --report-url URL --report-key KEY --report-secret SECRET --trace FILE
#include <cstdio>
#include <memory>
#include <string>

#include "app/orvex_app.h"

int main(int argc, char** argv) {
    orvex::AppSettings settings;
    std::string trace;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--report-url") {
            settings.reports.url = argv[i + 1];
        } else if (name == "--report-key") {
            settings.reports.appKey = argv[i + 1];
        } else if (name == "--report-secret") {
            settings.reports.signSecret = argv[i + 1];
        } else if (name == "--trace") {
            trace = argv[i + 1];
        }
    }
    if (!trace.empty()) {
        std::shared_ptr<std::FILE> file(std::fopen(trace.c_str(), "a"), [](std::FILE* f) {
            if (f) {
                std::fclose(f);
            }
        });
        settings.viewTrace = [file](std::string_view line) {
            if (file) {
                std::fwrite(line.data(), 1, line.size(), file.get());
                std::fputc('\n', file.get());
                std::fflush(file.get());
            }
        };
    }
    // The installer itself takes no arguments.
    return orvex::RunOrvexApp(1, argv, std::move(settings));
}
