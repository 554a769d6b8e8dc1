/*
 * Call record and fault injection of the vendor operator stand-ins
 * (libvexatrace.so, shared by libvexa.so and every libcust_vexa.so built here).
 * Plain C so that Python reaches it through ctypes.
 * platform/vexa/README.md describes the record format.
 */
#ifndef VEXA_TRACE_H
#define VEXA_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXA_TRACE_API __attribute__((visibility("default")))

/* Statuses the stand-in's own checks return (injected faults return
 * whatever status they were given). */
#define VEXA_STATUS_NULL_ARGUMENT 101    /* a required handle, text or out-pointer is null */
#define VEXA_STATUS_INVALID_ARGUMENT 102 /* shape, dtype, view or value not accepted */
#define VEXA_STATUS_BAD_WORKSPACE 103    /* launch: workspace missing or smaller than queried */
#define VEXA_STATUS_BAD_EXECUTOR 104     /* launch: null, unknown, consumed or foreign executor */
#define VEXA_STATUS_INTERNAL 105         /* launch: the computation itself failed */
#define VEXA_STATUS_BAD_ADDRESS 106      /* launch: a tensor is not live memory of the stream's device */

/* The record is off by default: a long-running process must not grow with
 * its calls. VEXA_RECORD=1 in the environment at load, or vexaSetRecord(1),
 * turns it on; while off, calls record nothing and allocate nothing for it.
 * A limit (VEXA_RECORD_LIMIT at load, or vexaSetRecordLimit) keeps only the
 * latest entries; 0 means no limit (the default). */
VEXA_TRACE_API void vexaSetRecord(int32_t on);
VEXA_TRACE_API int32_t vexaRecordEnabled(void);
VEXA_TRACE_API void vexaSetRecordLimit(int64_t maxEntries);
VEXA_TRACE_API int64_t vexaRecordLimit(void);

/* The record as a JSON array, in call order; free the text with vexaTraceFree. */
VEXA_TRACE_API char* vexaTraceJson(void);
VEXA_TRACE_API void vexaTraceFree(char* text);
/* Drops the entries; "seq" keeps counting. */
VEXA_TRACE_API void vexaTraceClear(void);
/* Entries recorded so far (cheap; for polling). */
VEXA_TRACE_API int64_t vexaTraceCount(void);

/* Fault injection, per vendor base name ("krinnMulAdd"), until cleared.
 * stage 0: the workspace query returns `status` and sets `message` as the
 * recent error text; stage 1: the launch does (for a hook's name: the hook
 * leaves the message as the recent error text). Status 0 removes the fault. */
#define VEXA_STAGE_QUERY 0
#define VEXA_STAGE_LAUNCH 1
VEXA_TRACE_API void vexaInjectFault(const char* op, int32_t stage, int32_t status, const char* message);
/* A successful workspace query reports `bytes` as the workspace size (and
 * its launch then requires that many). */
VEXA_TRACE_API void vexaSetWorkspaceSize(const char* op, uint64_t bytes);
VEXA_TRACE_API void vexaClearFaults(void);

/* Null mode (also VEXA_NULL_MODE=1 at load): queries and launches return 0
 * at once; a query sets the workspace size to 0 and the executor to null;
 * nothing is recorded, validated or computed, hooks included. */
VEXA_TRACE_API void vexaSetNullMode(int32_t on);
VEXA_TRACE_API int32_t vexaNullMode(void);

/* Launch digests (off by default): every launch records, before it runs,
 * the CRC-32 of the bytes of each tensor its query read, so that tests see
 * whether what the launch reads is still what the caller passed. */
VEXA_TRACE_API void vexaSetLaunchDigests(int32_t on);
VEXA_TRACE_API int32_t vexaLaunchDigests(void);

/* Device-address check (off by default; VEXA_CHECK_ADDRESSES=1 at load or
 * vexaSetAddressCheck(1)): a launch on a runtime stream fails with
 * VEXA_STATUS_BAD_ADDRESS unless every non-empty tensor its query read is
 * live runtime memory of the stream's device. */
VEXA_TRACE_API void vexaSetAddressCheck(int32_t on);
VEXA_TRACE_API int32_t vexaAddressCheck(void);

/* Executors created by workspace queries and not yet consumed by a launch. */
VEXA_TRACE_API int64_t vexaLiveExecutors(void);

/* ---- used by the vendor libraries built here, not by tests ---- */

/* The null-mode and record flags; read them with a relaxed atomic load. */
VEXA_TRACE_API extern int32_t vexaTraceNullModeFlag;
VEXA_TRACE_API extern int32_t vexaTraceRecordFlag;
/* Non-zero while a fault is injected or a workspace size forced for any op:
 * until then a query need not ask for its own. */
VEXA_TRACE_API extern int32_t vexaTraceFaultFlag;
/* What vexaAddressCheck() and vexaLaunchDigests() return, read on every
 * tensor of a query. */
VEXA_TRACE_API extern int32_t vexaTraceAddressCheckFlag;
VEXA_TRACE_API extern int32_t vexaTraceDigestsFlag;
/* Appends {"seq": n, <fields>}; `fields` is JSON member text. Returns n
 * (0 and nothing appended while the record is off). */
VEXA_TRACE_API int64_t vexaTraceAppend(const char* fields);
/* The status injected for `op` at `stage` (0: none); when non-zero its
 * message has been set as the recent error text. */
VEXA_TRACE_API int32_t vexaTraceFault(const char* op, int32_t stage);
/* 1 and *bytes when a workspace size is forced for `op`, else 0. */
VEXA_TRACE_API int32_t vexaTraceForcedWorkspace(const char* op, uint64_t* bytes);
/* Counts a new executor; returns its process-unique id (> 0). */
VEXA_TRACE_API int64_t vexaTraceExecutorCreated(void);
VEXA_TRACE_API void vexaTraceExecutorReleased(void);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_TRACE_H */
