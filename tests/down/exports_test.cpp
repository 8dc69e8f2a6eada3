// libnn_down.so as another program sees it: loadable, with the four C exports and nothing of the
// engine's C++ inside visible.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "nn_down.h"

namespace {

struct Library {
    void* handle = dlopen(NN_DOWN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};

TEST(SharedLibraryTest, ExportsOnlyTheFourFunctions) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char* name : {"NN_Down_n1", "NN_Down_nn", "NN_Stop", "New_Stop"}) {
        EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
    }
    for (const char* hidden :
         {"_ZN5orvex9EngineLogEPKcz", "_ZN5orvex12NetworkReadyEv", "_ZN5orvex10UrlSchemeEPKc"}) {
        EXPECT_EQ(dlsym(lib.handle, hidden), nullptr) << hidden;
    }
    auto stop = reinterpret_cast<decltype(&NN_Stop)>(dlsym(lib.handle, "NN_Stop"));
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop(31337), 0);
    auto stopAll = reinterpret_cast<decltype(&New_Stop)>(dlsym(lib.handle, "New_Stop"));
    ASSERT_NE(stopAll, nullptr);
    EXPECT_EQ(stopAll(), 1);
}

}  // namespace
