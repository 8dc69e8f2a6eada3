// Skipping a test because the machine lacks what it needs (a program, a privilege, a filesystem).
// On a developer's machine that is a skip with its reason; where the run says every need is met
// (ORVEX_REQUIRE_TOOLS=1, which CI sets after installing the packages) it is a failure, so a tool
// lost from the install script cannot hide a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace orvex::test {

inline bool ToolsRequired() {
    const char* value = std::getenv("ORVEX_REQUIRE_TOOLS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace orvex::test

// Returns from the test (or SetUp) it stands in, as GTEST_SKIP does.
#define ORVEX_SKIP_WITHOUT(what)                                                    \
    do {                                                                            \
        if (::orvex::test::ToolsRequired()) {                                       \
            FAIL() << what << ", and this run requires it (ORVEX_REQUIRE_TOOLS=1)"; \
        }                                                                           \
        GTEST_SKIP() << what;                                                       \
    } while (0)
