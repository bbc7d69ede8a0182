/* The engine's contract as a C program sees it: the header must stay C. */
#include "contract/dlengine.h"

_Static_assert(sizeof(DlengineState) == 4, "a state is an int32 in the record");
_Static_assert(sizeof(DlengineFailure) == 4, "a failure code is an int32 in the record");

/* The figures a C caller would lay its records out with. */
int32_t contractParamSizeInC(void) {
    return DLENGINE_PARAM_SIZE;
}
int32_t contractInfoSizeInC(void) {
    return DLENGINE_INFO_SIZE;
}
int32_t contractDiskFullInC(void) {
    return DLENGINE_FAILURE_DISK_FULL;
}
