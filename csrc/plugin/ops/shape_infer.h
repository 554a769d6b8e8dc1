// The size arithmetic of the shape rules, for both size types of outputs.h:
// int64_t on the device, c10::SymInt under Meta. Each helper has one
// overload per size type, so a rule written once over
// `typename Outputs::Size` computes in plain integers on the device and
// builds symbolic expressions only under Meta.
//
// Sizes are read one at a time into named variables before a braced list is
// made of them: when a read inside a braced list of SymInt temporaries
// throws, g++ 12 destroys the temporaries out of scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <ATen/ATen.h>
#include <c10/core/SymInt.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/SmallVector.h>

#include "frame/outputs.h"

namespace zeb {

// Output sizes; no output of the library has more than five dimensions.
template <class Outputs>
using SizeList = c10::SmallVector<typename Outputs::Size, 5>;

// A new output of the given sizes and options. On the device its internal
// format is formatSource's.
template <class Outputs>
at::Tensor EmptyOutput(c10::ArrayRef<typename Outputs::Size> sizes, const at::TensorOptions& options,
                       const at::Tensor& formatSource) {
    return Outputs::Empty(sizes, options, Outputs::Format(formatSource));
}

// A layout name against a literal: a length test and at most one memcmp,
// inline (std::string == const char* measures the literal at run time).
inline bool Is(std::string_view layout, std::string_view name) {
    return layout == name;
}

// a + b and a * b, or nothing when both are concrete and the result does not
// fit in int64. A symbolic result is not tested here: the device kernel tests
// the concrete sizes when the traced call runs.
inline std::optional<int64_t> AddIfFits(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

inline std::optional<int64_t> MulIfFits(int64_t a, int64_t b) {
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return std::nullopt;
    }
    return product;
}

inline std::optional<c10::SymInt> AddIfFits(const c10::SymInt& a, const c10::SymInt& b) {
    const std::optional<int64_t> x = a.maybe_as_int();
    const std::optional<int64_t> y = b.maybe_as_int();
    if (x.has_value() && y.has_value()) {
        const std::optional<int64_t> sum = AddIfFits(*x, *y);
        return sum.has_value() ? std::optional<c10::SymInt>(c10::SymInt(*sum)) : std::nullopt;
    }
    return a + b;
}

inline std::optional<c10::SymInt> MulIfFits(const c10::SymInt& a, const c10::SymInt& b) {
    const std::optional<int64_t> x = a.maybe_as_int();
    const std::optional<int64_t> y = b.maybe_as_int();
    if (x.has_value() && y.has_value()) {
        const std::optional<int64_t> product = MulIfFits(*x, *y);
        return product.has_value() ? std::optional<c10::SymInt>(c10::SymInt(*product)) : std::nullopt;
    }
    return a * b;
}

// size / divisor truncated toward zero, as C++ divides int64. The divisor is
// never 0 (callers check it).
inline int64_t TruncDiv(int64_t size, int64_t divisor) {
    return size / divisor;
}

// A symbolic size divides by floor, which agrees for sizes (never negative)
// and a positive divisor; a negative divisor gives the negated quotient.
inline c10::SymInt TruncDiv(const c10::SymInt& size, int64_t divisor) {
    if (const std::optional<int64_t> x = size.maybe_as_int()) {
        return c10::SymInt(*x / divisor);
    }
    if (divisor > 0) {
        return size / divisor;
    }
    if (divisor == INT64_MIN) {
        // No size reaches 2^63.
        return c10::SymInt(0);
    }
    return -(size / -divisor);
}

// Whether a size is 0: concrete sizes inline, symbolic ones compared (and
// guarded) by the framework.
inline bool IsZero(int64_t size) {
    return size == 0;
}

inline bool IsZero(const c10::SymInt& size) {
    if (const std::optional<int64_t> value = size.maybe_as_int()) {
        return *value == 0;
    }
    return size == 0;
}

}  // namespace zeb
