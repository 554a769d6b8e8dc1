/*
 * Reading runtime handles, for vendor operator libraries written
 * against this runtime. Exported by libzelmar.so, like kriCreateTensor.
 * A tensor list's elements count as tensor handles.
 */
#ifndef KRI_HANDLES_H
#define KRI_HANDLES_H

#include "kri_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

KRI_API uint64_t kriInspectTensorRank(const kriTensor* t); /* number of view sizes */
KRI_API const int64_t* kriInspectTensorSizes(const kriTensor* t);
KRI_API const int64_t* kriInspectTensorStrides(const kriTensor* t);
KRI_API int64_t kriInspectTensorOffset(const kriTensor* t);
KRI_API int32_t kriInspectTensorDataType(const kriTensor* t);
KRI_API int32_t kriInspectTensorFormat(const kriTensor* t);
KRI_API uint64_t kriInspectTensorStorageRank(const kriTensor* t);
KRI_API const int64_t* kriInspectTensorStorageDims(const kriTensor* t);
KRI_API void* kriInspectTensorData(const kriTensor* t); /* storage base address */
/* All of the above at once (a launch's query reads every tensor it is given;
 * one call instead of nine). A null handle gives rank 0, null arrays, type
 * KRI_DT_UNDEFINED and format KRI_FORMAT_ND, as the single calls do. */
typedef struct {
    uint64_t rank;
    const int64_t* sizes;
    const int64_t* strides;
    int64_t offset;
    int32_t dataType;
    int32_t format;
    uint64_t storageRank;
    const int64_t* storageDims;
    void* data;
} kriTensorView;
KRI_API void kriInspectTensor(const kriTensor* t, kriTensorView* view);
KRI_API uint64_t kriInspectIntArraySize(const kriIntArray* a);
KRI_API const int64_t* kriInspectIntArrayData(const kriIntArray* a);
KRI_API uint64_t kriInspectTensorListSize(const kriTensorList* l);
KRI_API const kriTensor* kriInspectTensorListAt(const kriTensorList* l, uint64_t i);
KRI_API int64_t kriInspectLiveHandles(void); /* created minus destroyed, all kinds together */
KRI_API void kriSetRecentErrMsg(const char* msg);
/* Device of the live device allocation holding all of [ptr, ptr + size)
 * (size 0 counts as 1), -1 when none does: host memory, freed memory, a range
 * running past its block. */
KRI_API int32_t kriMemoryDevice(const void* ptr, uint64_t size);
/* Device of a stream made by kriDeviceStream, -1 for any other pointer. */
KRI_API int32_t kriStreamDevice(const void* stream);

#ifdef __cplusplus
}
#endif

#endif /* KRI_HANDLES_H */
