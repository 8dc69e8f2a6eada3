// The installer as the end-to-end tests run it: the product's start-up over the test hosts'
// configuration and CA (embedded with a higher priority), reporting to the test's receiver, with
// every window command written to a trace file so the test can follow the labels.
//   orvex_e2e --report-url URL --report-key KEY --report-secret SECRET --trace FILE [--config FILE]
// --config replaces the embedded test configuration (GBK, as embedded) with the file's bytes: the
// test's content hosts listen on free ports that only the running test knows.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/orvex_app.h"
#include "platform/resources.h"

int main(int argc, char** argv) {
    orvex::AppSettings settings;
    std::string trace;
    std::string config;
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
        } else if (name == "--config") {
            config = argv[i + 1];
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
    if (!config.empty()) {
        // Registered tables must live for the whole process.
        static std::string bytes;
        std::ifstream in(config, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes.empty()) {
            std::fprintf(stderr, "orvex_e2e: no configuration in %s\n", config.c_str());
            return 2;
        }
        static orvex::ResourceEntry entry{172, "INI", reinterpret_cast<const unsigned char*>(bytes.c_str()),
                                          bytes.size()};
        orvex::RegisterResourceTable(&entry, 1, 20);
    }
    // The installer itself takes no arguments.
    return orvex::RunOrvexApp(1, argv, std::move(settings));
}
