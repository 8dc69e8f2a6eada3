// The watch over a silent first host ends the call it watches even when it fires before that call
// has registered its task (a slow proxy lookup or a loaded machine can delay the start that long):
// the call is then stopped, not left to wait on the silent host until its own time limits fail it.
#include "workflow/first_host_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "down/include/nn_down.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

TEST(FirstHostWatch, AStopBeforeTheCallHasStartedStillEndsTheCall) {
    test::FaultServer host(test::FaultServer::Mode::kNeverAccept);  // a connect never completes
    ASSERT_NE(host.Port(), 0);
    test::TempDir dir;
    constexpr int kId = 77;
    const std::string list = "https://127.0.0.1:" + std::to_string(host.Port()) + "/list.dat\r\n";
    FirstHostWatch watch({dir / "list.dat"}, kId, std::chrono::milliseconds(300));
    // The watch fires while no call of this id exists yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_TRUE(watch.Fired());
    EXPECT_EQ(NN_Down_nn(list.c_str(), dir.path().c_str(), nullptr, kId, 500), NN_DOWN_STOPPED);
}

}  // namespace
}  // namespace orvex
