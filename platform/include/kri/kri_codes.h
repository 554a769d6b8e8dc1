/*
 * The codes shared by the runtime, the adapter, the vendor operators and the
 * library: vendor data type codes, tensor format codes, and the adapter's
 * data type requests for low-precision types held in byte tensors. The one
 * place they are written; tests/python/codes.py reads them from here.
 */
#ifndef KRI_CODES_H
#define KRI_CODES_H

/* Vendor data type codes (kriDataType). */
#define KRI_DT_UNDEFINED (-1)
#define KRI_DT_FLOAT 0
#define KRI_DT_FLOAT16 1
#define KRI_DT_INT8 2
#define KRI_DT_INT32 3
#define KRI_DT_UINT8 4
#define KRI_DT_INT16 6
#define KRI_DT_UINT32 8
#define KRI_DT_INT64 9
#define KRI_DT_DOUBLE 11
#define KRI_DT_BOOL 12
#define KRI_DT_COMPLEX64 16
#define KRI_DT_COMPLEX128 17
#define KRI_DT_BF16 27
#define KRI_DT_INT4 29
#define KRI_DT_KVFLOAT8 34
#define KRI_DT_FLOAT8_E5M2 35
#define KRI_DT_FLOAT8_E4M3FN 36
#define KRI_DT_FLOAT8_E8M0 37
#define KRI_DT_FLOAT4_E2M1 40

/* Tensor format codes (kriFormat); handles take theirs from the rank. */
#define KRI_FORMAT_NCHW 0
#define KRI_FORMAT_ND 2
#define KRI_FORMAT_NCDHW 30
#define KRI_FORMAT_NCL 47

/* The adapter's data type requests: a byte tensor that holds values of the
 * requested low-precision type (an operator's integer dtype argument). */
#define XOVA_DTYPE_KVFLOAT8 290
#define XOVA_DTYPE_FLOAT8_E8M0 293
#define XOVA_DTYPE_FLOAT4_E2M1 296

#endif /* KRI_CODES_H */
