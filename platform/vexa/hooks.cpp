// The three huge-memory hooks; they only record their calls.
#include "core/vexa_op.h"

extern "C" {

VEXA_EXPORT int InitHugeMemThreadLocal(void* ptr, bool flag) {
    vexa::RecordHook("InitHugeMemThreadLocal", ptr, flag);
    return 0;
}

VEXA_EXPORT void UnInitHugeMemThreadLocal(void* ptr, bool flag) {
    vexa::RecordHook("UnInitHugeMemThreadLocal", ptr, flag);
}

VEXA_EXPORT void ReleaseHugeMem(void* ptr, bool flag) {
    vexa::RecordHook("ReleaseHugeMem", ptr, flag);
}

}  // extern "C"
