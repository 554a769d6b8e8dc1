// The three huge-memory hooks; they record their calls. A fault injected
// for a hook's name (launch stage) makes it leave its message as the recent
// error text, as a hook whose own runtime calls failed would.
#include "core/vexa_op.h"

extern "C" {

VEXA_EXPORT int InitHugeMemThreadLocal(void* ptr, bool flag) {
    vexa::RecordHook("InitHugeMemThreadLocal", ptr, flag);
    vexaTraceFault("InitHugeMemThreadLocal", VEXA_STAGE_LAUNCH);
    return 0;
}

VEXA_EXPORT void UnInitHugeMemThreadLocal(void* ptr, bool flag) {
    vexa::RecordHook("UnInitHugeMemThreadLocal", ptr, flag);
    vexaTraceFault("UnInitHugeMemThreadLocal", VEXA_STAGE_LAUNCH);
}

VEXA_EXPORT void ReleaseHugeMem(void* ptr, bool flag) {
    vexa::RecordHook("ReleaseHugeMem", ptr, flag);
    vexaTraceFault("ReleaseHugeMem", VEXA_STAGE_LAUNCH);
}

}  // extern "C"
