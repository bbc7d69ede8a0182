// The engine's contract read by C and by C++ alike, and the engine library exporting what
// it declares.

#include "contract/dlengine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <dlfcn.h>

extern "C" {
int32_t contractParamSizeInC(void);
int32_t contractInfoSizeInC(void);
int32_t contractDiskFullInC(void);
}

namespace {

TEST(EngineContract, CAndCxxSeeTheSameRecordsAndCodes) {
    EXPECT_EQ(contractParamSizeInC(), DLENGINE_PARAM_SIZE);
    EXPECT_EQ(contractInfoSizeInC(), DLENGINE_INFO_SIZE);
    EXPECT_EQ(contractDiskFullInC(), DLENGINE_FAILURE_DISK_FULL);
    // A code the program does not know is still a value of the enum in C++.
    static_assert(sizeof(DlengineFailure) == sizeof(std::int32_t));
    static_assert(sizeof(DlengineState) == sizeof(std::int32_t));
}

TEST(EngineContract, TheLibraryExportsEveryOperationItDeclares) {
    // By its path beside the test program, as the program's loader finds it: a bare name
    // would be looked up from AddressSanitizer's dlopen, which has no run path of ours.
    const std::string beside =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libdlengine.so";
    void* library = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : {"XL_Init", "XL_UnInit", "XL_CreateTask", "XL_StartTask", "XL_StopTask",
                             "XL_QueryTaskInfoEx", "dlengineTellChanges", "dlengineSetRetryPolicy",
                             "dlengineSetSpeedLimit", "dlengineFollowTask"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    dlclose(library);
}

} // namespace
