// Element access over views, for every dtype the launches compute on.
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "dense_attention.h"
#include "vexa_op.h"

namespace vexa {

namespace {

// Moves tensor elements between their stored dtype and double or float. Bit-level converters sit
// at the bottom; ReadElement and WriteElement pick one by dtype for a single element, and the View
// methods feed them a storage index worked out from offset, sizes and strides after a bounds
// check. For floating dtypes the row and strided functions choose the dtype once, then loop, and
// address storage directly instead of through storageIndex. A caller therefore has to know that a
// view is contiguous, which Dense tells, before it uses LoadRow or StoreRow.
uint32_t FloatBits(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof(x));
    return x;
}

float BitsFloat(uint32_t x) {
    float f;
    std::memcpy(&f, &x, sizeof(f));
    return f;
}

float HalfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    // Exponent 31 marks inf and nan. The mantissa is shifted along with it, so a nonzero one stays
    // nonzero and a nan stays a nan.
    if (exp == 0x1f)
        return BitsFloat(sign | 0x7f800000 | (mant << 13));
    // Subnormals have no implicit leading bit, so the value is mant times 2^-24; 0x0001 gives
    // 2^-24. Zero takes this path too, and negating the float turns 0x8000 into -0.0.
    if (exp == 0) {
        const float v = std::ldexp(static_cast<float>(mant), -24);
        return sign != 0 ? -v : v;
    }
    // Adding 112 moves the exponent bias from 15 to 127. For 0x3c00 the exponent 15 becomes 127
    // and the result is 1.0.
    return BitsFloat(sign | ((exp + 112) << 23) | (mant << 13));
}

// Round to nearest even.
uint16_t FloatToHalf(float f) {
    uint32_t x = FloatBits(f);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
    // Without the sign bit, float bit patterns order like their magnitudes, so the range tests
    // below can compare integers. The nan test has to come first, because nan patterns also lie
    // above the inf limit.
    x &= 0x7fffffff;
    if (x > 0x7f800000)
        return sign | 0x7e00;  // nan
    if (x >= 0x477ff000)
        return sign | 0x7c00;  // 65520 and up round to inf
    if (x <= 0x33000000)
        return sign;       // up to 2^-25 rounds to 0
    if (x < 0x38800000) {  // a half subnormal
        const uint32_t mant = (x & 0x7fffff) | 0x800000;
        // Expresses the mantissa in units of 2^-24, the step of half subnormals. For 2^-24 itself
        // the exponent field is 103, so shift is 23 and m becomes 1. The range tests above keep
        // shift between 14 and 24.
        const uint32_t shift = 126 - (x >> 23);
        uint32_t m = mant >> shift;
        const uint32_t rem = mant & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rem > halfway || (rem == halfway && (m & 1)))
            ++m;
        // Rounding up from 0x3ff gives 0x400, which is already the encoding of the smallest normal
        // half, so the carry needs no extra step.
        return static_cast<uint16_t>(sign | m);
    }
    // A carry from ++h runs into the exponent, as it should: 0x3fffffff, just under 2, gives
    // 0x3fff here and rounds to 0x4000, which is 2.0. The cut at 65520 above keeps such a carry
    // from reaching inf.
    uint32_t h = (((x >> 23) - 112) << 10) | ((x & 0x7fffff) >> 13);
    const uint32_t rem = x & 0x1fff;
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1)))
        ++h;
    return static_cast<uint16_t>(sign | h);
}

// A bfloat16 is the upper half of a float, so widening is exact and needs no case for nan, inf or
// subnormals.
float BFloat16ToFloat(uint16_t b) {
    return BitsFloat(static_cast<uint32_t>(b) << 16);
}

uint16_t FloatToBFloat16(float f) {
    const uint32_t x = FloatBits(f);
    // A nan whose payload sits only in the low 16 bits would turn into inf when cut, so bit 0x40
    // is set to keep the mantissa nonzero.
    if ((x & 0x7fffffff) > 0x7f800000)
        return static_cast<uint16_t>((x >> 16) | 0x40);
    // Rounds to nearest even by adding the lowest kept bit to 0x7fff. On a tie only an odd value
    // carries: 0x3f808000 gives 0x3f80, while 0x3f818000 gives 0x3f82.
    return static_cast<uint16_t>((x + 0x7fff + ((x >> 16) & 1)) >> 16);
}

// Finite doubles beyond float's range would be undefined to convert.
float ToFloat(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Inf and nan go straight to the cast, which keeps them. Float max is 2^128 - 2^104, so the
    // midpoint tested below is 2^128 - 2^103; values under it round back to float max, the
    // midpoint itself to inf.
    if (std::isfinite(v) && std::fabs(v) > kMax) {
        // Past the halfway point to the next binade the result is inf.
        const bool inf = std::fabs(v) >= kMax + std::ldexp(1.0, 103);
        const float r = inf ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
        return v < 0 ? -r : r;
    }
    return static_cast<float>(v);
}

// Truncates toward zero and saturates; nan gives 0.
template <class I>
I ToInt(double v) {
    if (std::isnan(v))
        return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    // max()+1 is a power of two, exact as a double.
    constexpr double hiExclusive = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
    // Both limits are tested before the cast, since converting an out-of-range double to an
    // integer is undefined. For int8_t hiExclusive is (63 + 1) * 2 = 128, so 127.9 still truncates
    // to 127 and 128 saturates.
    if (v <= lo)
        return std::numeric_limits<I>::min();
    if (v >= hiExclusive)
        return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

// Copies bytes rather than dereferencing a T*, so the address need not be aligned for T. The index
// counts elements, not bytes.
template <class T>
T Load(const void* base, int64_t index) {
    T v;
    std::memcpy(&v, static_cast<const char*>(base) + index * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return v;
}

template <class T>
void Store(void* base, int64_t index, T v) {
    std::memcpy(static_cast<char*>(base) + index * static_cast<int64_t>(sizeof(T)), &v, sizeof(T));
}

// Being noreturn lets the switch in ReadElement end in this call without returning a value.
[[noreturn]] void Unsupported(int32_t dtype) {
    throw std::invalid_argument("no element access for dtype " + std::to_string(dtype));
}

[[noreturn]] void OutOfRange(const View& v, const std::string& what) {
    throw std::out_of_range(v.name + ": " + what + " out of range");
}

}  // namespace

// A name here does not mean that elements can be accessed: complex64 has one, yet ElementSize
// gives 0 for it and ReadElement throws.
const char* DTypeName(int32_t dtype) {
    switch (dtype) {
        case -1: return "undefined";
        case kFloat32: return "float32";
        case kFloat16: return "float16";
        case kInt8: return "int8";
        case kInt32: return "int32";
        case kUInt8: return "uint8";
        case kInt16: return "int16";
        case kInt64: return "int64";
        case kFloat64: return "float64";
        case kBool: return "bool";
        case 16: return "complex64";
        case 17: return "complex128";
        case kBFloat16: return "bfloat16";
        case 29: return "int4";
        case 34: return "kvfloat8";
        case 35: return "float8_e5m2";
        case 36: return "float8_e4m3fn";
        case 37: return "float8_e8m0";
        case 40: return "float4_e2m1";
        default: return "unknown";
    }
}

// Gives 0 for a dtype without element access. The cases match those of ReadElement and
// WriteElement, so a new dtype has to be added to all three.
int64_t ElementSize(int32_t dtype) {
    switch (dtype) {
        case kFloat32:
        case kInt32: return 4;
        case kFloat16:
        case kBFloat16:
        case kInt16: return 2;
        case kFloat64:
        case kInt64: return 8;
        case kInt8:
        case kUInt8:
        case kBool: return 1;
        default: return 0;
    }
}

double ReadElement(int32_t dtype, const void* base, int64_t index) {
    switch (dtype) {
        case kFloat32: return Load<float>(base, index);
        case kFloat16: return HalfToFloat(Load<uint16_t>(base, index));
        case kBFloat16: return BFloat16ToFloat(Load<uint16_t>(base, index));
        case kFloat64: return Load<double>(base, index);
        case kInt32: return Load<int32_t>(base, index);
        // Double holds integers exactly only up to 2^53, so larger int64 values may come back
        // rounded.
        case kInt64: return static_cast<double>(Load<int64_t>(base, index));
        case kInt8: return Load<int8_t>(base, index);
        case kUInt8: return Load<uint8_t>(base, index);
        case kInt16: return Load<int16_t>(base, index);
        case kBool: return Load<uint8_t>(base, index) != 0 ? 1.0 : 0.0;
        default: Unsupported(dtype);
    }
}

// The narrow float types go through ToFloat first, so 1e300 becomes inf and is stored as inf.
// Integer types truncate and saturate. A nan is stored as 0 in an integer but as 1 in a bool,
// because it compares unequal to 0.
void WriteElement(int32_t dtype, void* base, int64_t index, double value) {
    switch (dtype) {
        case kFloat32: return Store<float>(base, index, ToFloat(value));
        case kFloat16: return Store<uint16_t>(base, index, FloatToHalf(ToFloat(value)));
        case kBFloat16: return Store<uint16_t>(base, index, FloatToBFloat16(ToFloat(value)));
        case kFloat64: return Store<double>(base, index, value);
        case kInt32: return Store<int32_t>(base, index, ToInt<int32_t>(value));
        case kInt64: return Store<int64_t>(base, index, ToInt<int64_t>(value));
        case kInt8: return Store<int8_t>(base, index, ToInt<int8_t>(value));
        case kUInt8: return Store<uint8_t>(base, index, ToInt<uint8_t>(value));
        case kInt16: return Store<int16_t>(base, index, ToInt<int16_t>(value));
        case kBool: return Store<uint8_t>(base, index, value != 0.0 ? 1 : 0);
        default: Unsupported(dtype);
    }
}

// Maps a row-major logical position to a storage position. The check against numel also rejects
// every i when numel is 0, before the loop divides by a size.
int64_t View::storageIndex(int64_t i) const {
    if (i < 0 || i >= numel)
        OutOfRange(*this, "element " + std::to_string(i));
    int64_t index = offset;
    // Peels off indices from the last dimension to the first. With sizes {2, 3}, strides {1, 2}
    // and i = 4, the last index is 1 and adds 2, the first is 1 and adds 1, giving offset + 3.
    for (int64_t d = rank() - 1; d >= 0; --d) {
        const int64_t s = sizes[static_cast<size_t>(d)];
        index += (i % s) * strides[static_cast<size_t>(d)];
        i /= s;
    }
    return index;
}

// The rank test comes first because the loop uses d to index sizes and strides. An empty list is
// valid for a rank 0 view and yields the offset, provided numel is not 0.
int64_t View::storageIndex(std::initializer_list<int64_t> index) const {
    if (static_cast<int64_t>(index.size()) != rank())
        OutOfRange(*this, "index rank");
    int64_t at = offset;
    size_t d = 0;
    for (int64_t i : index) {
        if (i < 0 || i >= sizes[d])
            OutOfRange(*this, "index " + std::to_string(i));
        at += i * strides[d];
        ++d;
    }
    // numel is 0 for a view the query did not accept.
    if (numel == 0)
        OutOfRange(*this, "index");
    return at;
}

double View::get(int64_t i) const {
    return ReadElement(dtype, data, storageIndex(i));
}

// Const because only the storage behind data changes, not the view.
void View::set(int64_t i, double value) const {
    WriteElement(dtype, data, storageIndex(i), value);
}

double View::at(std::initializer_list<int64_t> index) const {
    return ReadElement(dtype, data, storageIndex(index));
}

void View::put(std::initializer_list<int64_t> index, double value) const {
    WriteElement(dtype, data, storageIndex(index), value);
}

// True only for a present floating view whose elements lie in row-major order without gaps. The
// offset is not examined; the row functions add it themselves.
bool Dense(const View& v) {
    if (!v.present)
        return false;
    if (v.dtype != kFloat32 && v.dtype != kFloat16 && v.dtype != kBFloat16 && v.dtype != kFloat64)
        return false;
    int64_t expected = 1;
    for (int64_t d = v.rank() - 1; d >= 0; --d) {
        const int64_t size = v.sizes[static_cast<size_t>(d)];
        // The stride of a dimension of size 1 is never stepped over, so it may hold anything:
        // sizes {2, 1, 3} with strides {3, 7, 1} count as dense.
        if (size != 1 && v.strides[static_cast<size_t>(d)] != expected)
            return false;
        expected *= size;
    }
    return true;
}

namespace {

// Reads n consecutive elements from storage position at, with no bounds check; the LoadRow
// overloads check first. Typed pointers are used here, so data must be aligned for the dtype,
// unlike in Load.
void LoadAt(int32_t dtype, const void* data, int64_t at, int64_t n, double* out) {
    switch (dtype) {
        case kFloat32: {
            const float* p = static_cast<const float*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                out[i] = p[i];
            return;
        }
        case kFloat64: {
            const double* p = static_cast<const double*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                out[i] = p[i];
            return;
        }
        case kFloat16: {
            const uint16_t* p = static_cast<const uint16_t*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                out[i] = HalfToFloat(p[i]);
            return;
        }
        case kBFloat16: {
            const uint16_t* p = static_cast<const uint16_t*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                out[i] = BFloat16ToFloat(p[i]);
            return;
        }
        default: Unsupported(dtype);
    }
}

void StoreAt(int32_t dtype, void* data, int64_t at, int64_t n, const double* in) {
    switch (dtype) {
        case kFloat32: {
            float* p = static_cast<float*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                p[i] = ToFloat(in[i]);
            return;
        }
        case kFloat64: {
            double* p = static_cast<double*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                p[i] = in[i];
            return;
        }
        case kFloat16: {
            uint16_t* p = static_cast<uint16_t*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                p[i] = FloatToHalf(ToFloat(in[i]));
            return;
        }
        case kBFloat16: {
            uint16_t* p = static_cast<uint16_t*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                p[i] = FloatToBFloat16(ToFloat(in[i]));
            return;
        }
        default: Unsupported(dtype);
    }
}

}  // namespace

namespace {

// Both at and stride count elements: at 2, stride 3 and n 3 read positions 2, 5 and 8. Nothing is
// bounds checked, so the caller must keep every position inside the storage.
template <class T>
void LoadStridedAs(int32_t dtype, const void* data, int64_t at, int64_t stride, int64_t n, T* out) {
    switch (dtype) {
        case kFloat32: {
            const float* p = static_cast<const float*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                out[i] = static_cast<T>(p[i * stride]);
            return;
        }
        case kFloat64: {
            const double* p = static_cast<const double*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                out[i] = static_cast<T>(p[i * stride]);
            return;
        }
        case kFloat16: {
            const uint16_t* p = static_cast<const uint16_t*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                out[i] = HalfToFloat(p[i * stride]);
            return;
        }
        case kBFloat16: {
            const uint16_t* p = static_cast<const uint16_t*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                out[i] = BFloat16ToFloat(p[i * stride]);
            return;
        }
        default: Unsupported(dtype);
    }
}

// The overloads let StoreStridedAs serve both input types: floats pass unchanged, doubles get the
// range handling of ToFloat.
float Narrow(float v) {
    return v;
}
float Narrow(double v) {
    return ToFloat(v);
}

// Elements between the strided positions are left untouched. With stride 0 every write hits the
// same element and the last one remains.
template <class T>
void StoreStridedAs(int32_t dtype, void* data, int64_t at, int64_t stride, int64_t n, const T* in) {
    switch (dtype) {
        case kFloat32: {
            float* p = static_cast<float*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                p[i * stride] = Narrow(in[i]);
            return;
        }
        case kFloat64: {
            double* p = static_cast<double*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                p[i * stride] = in[i];
            return;
        }
        case kFloat16: {
            uint16_t* p = static_cast<uint16_t*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                p[i * stride] = FloatToHalf(Narrow(in[i]));
            return;
        }
        case kBFloat16: {
            uint16_t* p = static_cast<uint16_t*>(data) + at;
            for (int64_t i = 0; i < n; ++i)
                p[i * stride] = FloatToBFloat16(Narrow(in[i]));
            return;
        }
        default: Unsupported(dtype);
    }
}

}  // namespace

void LoadStrided(int32_t dtype, const void* data, int64_t at, int64_t stride, int64_t n, float* out) {
    LoadStridedAs(dtype, data, at, stride, n, out);
}
void LoadStrided(int32_t dtype, const void* data, int64_t at, int64_t stride, int64_t n, double* out) {
    LoadStridedAs(dtype, data, at, stride, n, out);
}
void StoreStrided(int32_t dtype, void* data, int64_t at, int64_t stride, int64_t n, const float* in) {
    StoreStridedAs(dtype, data, at, stride, n, in);
}
void StoreStrided(int32_t dtype, void* data, int64_t at, int64_t stride, int64_t n, const double* in) {
    StoreStridedAs(dtype, data, at, stride, n, in);
}

// The range is checked in logical elements but read at offset + first, which agrees with
// storageIndex only for a contiguous view. With sizes {2, 3} and offset 4, the second row is first
// 3, n 3, at positions 7 to 9.
void LoadRow(const View& v, int64_t first, int64_t n, double* out) {
    if (first < 0 || n < 0 || first + n > v.numel)
        OutOfRange(v, "row");
    LoadAt(v.dtype, v.data, v.offset + first, n, out);
}

void StoreRow(const View& v, int64_t first, int64_t n, const double* in) {
    if (first < 0 || n < 0 || first + n > v.numel)
        OutOfRange(v, "row");
    StoreAt(v.dtype, v.data, v.offset + first, n, in);
}

// Drops sizes, strides and name, so contiguity can no longer be tested from the result; check
// Dense on the view beforehand.
Rows RowsOf(const View& v) {
    return Rows{v.dtype, v.offset, v.numel, v.data};
}

void LoadRow(const Rows& v, int64_t first, int64_t n, double* out) {
    if (first < 0 || n < 0 || first + n > v.numel)
        throw std::out_of_range("row out of range");
    LoadAt(v.dtype, v.data, v.offset + first, n, out);
}

void StoreRow(const Rows& v, int64_t first, int64_t n, const double* in) {
    if (first < 0 || n < 0 || first + n > v.numel)
        throw std::out_of_range("row out of range");
    StoreAt(v.dtype, v.data, v.offset + first, n, in);
}

void FillPattern(const View& v, double base) {
    if (!v.present)
        return;
    // Going through set respects strides and the dtype's limits. In float16 with base 600, element
    // 1449 should be 2049 but is stored as 2048, so comparisons must round likewise.
    for (int64_t i = 0; i < v.numel; ++i) {
        v.set(i, base + static_cast<double>(i));
    }
}

}  // namespace vexa
