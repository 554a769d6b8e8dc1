// Compiled into each vendor library with its own VEXA_MARK.
#include "vexa_op.h"

#ifndef VEXA_MARK
#error "VEXA_MARK must name the library (vexa_library() sets it)"
#endif

namespace vexa::detail {
extern const char kLibMark[] = VEXA_MARK;
}  // namespace vexa::detail
