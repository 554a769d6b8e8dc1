"""The runtime's data type and format codes and the adapter's data type
requests, read from the one header that defines them for the library and
the stand-ins (platform/include/kri/kri_codes.h)."""
import pathlib
import re

import torch

HEADER = pathlib.Path(__file__).resolve().parents[2] / "platform" / "include" / "kri" / "kri_codes.h"
_DEFINES = {m.group(1): int(m.group(2))
            for m in re.finditer(r"^#define (\w+) \(?(-?\d+)\)?$", HEADER.read_text(), re.M)}
globals().update(_DEFINES)

# Vendor code of each framework dtype that has one.
DTYPE_CODE = {torch.float32: KRI_DT_FLOAT, torch.float16: KRI_DT_FLOAT16, torch.int8: KRI_DT_INT8,
              torch.int32: KRI_DT_INT32, torch.uint8: KRI_DT_UINT8, torch.int16: KRI_DT_INT16,
              torch.int64: KRI_DT_INT64, torch.float64: KRI_DT_DOUBLE, torch.bool: KRI_DT_BOOL,
              torch.complex64: KRI_DT_COMPLEX64, torch.complex128: KRI_DT_COMPLEX128, torch.bfloat16: KRI_DT_BF16,
              torch.float8_e5m2: KRI_DT_FLOAT8_E5M2, torch.float8_e4m3fn: KRI_DT_FLOAT8_E4M3FN}
# The format a handle gets from its rank; every other rank gets KRI_FORMAT_ND.
RANK_FORMAT = {3: KRI_FORMAT_NCL, 4: KRI_FORMAT_NCHW, 5: KRI_FORMAT_NCDHW}
# The vendor code each data type request selects for a byte tensor.
REQUEST_CODE = {XOVA_DTYPE_FLOAT4_E2M1: KRI_DT_FLOAT4_E2M1, XOVA_DTYPE_FLOAT8_E8M0: KRI_DT_FLOAT8_E8M0,
                XOVA_DTYPE_KVFLOAT8: KRI_DT_KVFLOAT8}
FOUR_BIT = (KRI_DT_FLOAT4_E2M1, KRI_DT_INT4)
# Largest int32, a default and a fixed vendor argument of several operators.
INT32_MAX = 2**31 - 1
