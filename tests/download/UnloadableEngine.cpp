// An engine library that cannot be loaded: it needs a function that no library defines.
#include <cstdint>

extern "C" {

std::int32_t coursedl_test_function_nobody_defines();

std::int32_t XL_Init() {
    return coursedl_test_function_nobody_defines();
}
}
