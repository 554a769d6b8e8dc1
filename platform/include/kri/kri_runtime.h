/*
 * Accelerator runtime interface: tensor, integer-array and tensor-list
 * handles (libzelmar.so), the application log (libtevrancl.so) and the
 * recent error text (libzelmar.so).
 */
#ifndef KRI_RUNTIME_H
#define KRI_RUNTIME_H

#include <stdint.h>

#include "kri_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KRI_API __attribute__((visibility("default")))
#else
#define KRI_API
#endif

typedef int32_t kriStatus;
typedef int32_t kriDataType; /* vendor data type code, -1 is undefined */
typedef int32_t kriFormat;   /* vendor format code */

typedef enum {
    KRI_LOG_DEBUG = 0,
    KRI_LOG_INFO = 1,
    KRI_LOG_WARNING = 2,
    KRI_LOG_ERROR = 3,
} kriLogLevel;

typedef struct kriTensor kriTensor;
typedef struct kriIntArray kriIntArray;
typedef struct kriTensorList kriTensorList;
typedef struct kriOpExecutor kriOpExecutor;

/* ---- handles (libzelmar.so) ---- */

/* Describes existing memory; sizes, strides and storage dims are copied.
 * Null strides mean contiguous. Null (with the recent error text set) when
 * viewDims or storageDims is null but its count is not 0. */
KRI_API kriTensor* kriCreateTensor(const int64_t* viewDims, uint64_t viewDimsNum, kriDataType dataType,
                                   const int64_t* stride, int64_t offset, kriFormat format, const int64_t* storageDims,
                                   uint64_t storageDimsNum, void* tensorData);
KRI_API kriStatus kriDestroyTensor(const kriTensor* tensor); /* null accepted */

/* The values are copied; size 0 is allowed. Null (with the recent error
 * text set) when value is null but size is not 0. */
KRI_API kriIntArray* kriCreateIntArray(const int64_t* value, uint64_t size);
KRI_API kriStatus kriDestroyIntArray(const kriIntArray* array); /* null accepted */

/* Takes over the element handles (null elements allowed). */
KRI_API kriTensorList* kriCreateTensorList(const kriTensor* const* value, uint64_t size);
KRI_API kriStatus kriDestroyTensorList(const kriTensorList* list); /* frees the elements; null accepted */

/* ---- device memory and streams (libzelmar.so) ----
 * The runtime owns device memory and knows the device of every live
 * allocation (kriMemoryDevice in kri_handles.h). Blocks are 64-byte aligned;
 * size 0 gives a unique block. 1 (with the recent error text set) for a bad
 * device, a null out-pointer or host memory exhausted. */
#define KRI_MAX_DEVICES 16
KRI_API kriStatus kriMalloc(void** ptr, uint64_t size, int32_t device);
/* Frees a block kriMalloc returned; null accepted; 1 for anything else. */
KRI_API kriStatus kriFree(void* ptr);
/* The stream of a device: one stable handle per device (null for a bad
 * device). Launches name the device through it (kriStreamDevice). */
KRI_API void* kriDeviceStream(int32_t device);

/* Never null: the text last set on this thread, "" when none. */
KRI_API const char* kriGetRecentErrMsg(void);

/* ---- application log (libtevrancl.so) ----
 * One line per call, to the file named by TEVRAN_LOG_FILE, else stderr.
 * TEVRAN_LOG_LEVEL sets the lowest level written (0..3); unset means off. */
KRI_API void kriAppLog(int32_t level, const char* file, const char* function, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
/* Non-zero when lines of this level are written. */
KRI_API int32_t kriLogLevelEnabled(int32_t level);

/* Test control of the log: level -1 turns it off; a null path means stderr. */
KRI_API void kriLogConfigure(int32_t level, const char* path);

#ifdef __cplusplus
}
#endif

#endif /* KRI_RUNTIME_H */
