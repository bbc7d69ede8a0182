// Where the loader finds the engine by its bare name. Each case runs in a freshly started
// copy of this program, as the loader opens the library once per process.

#include "download/EngineLoader.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class EnginePlacesDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Installed, the engine lies in its own folder under the library folder, not beside the
// program (and not where the dynamic loader searches by itself).
TEST_F(EnginePlacesDeathTest, FindsTheEngineInTheInstalledEngineFolder) {
    EXPECT_EXIT(
        {
            dlengine::setLibraryName("libdownload_test_engine_installed.so");
            std::_Exit(dlengine::XL_Init() == 1 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(EnginePlacesDeathTest, AnEngineThatIsThereButCannotBeLoadedIsReportedWithItsReason) {
    EXPECT_EXIT(
        {
            dlengine::setLibraryName("libdownload_test_engine_unloadable.so");
            dlengine::XL_Init();
        },
        testing::ExitedWithCode(1),
        "libdownload_test_engine_unloadable\\.so.*undefined symbol: "
        "coursedl_test_function_nobody_defines");
}

} // namespace
