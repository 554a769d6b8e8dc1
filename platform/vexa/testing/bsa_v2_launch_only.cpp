// A package that exports the launch of krinnBlockSparseAttentionV2 but not
// its workspace query, for the library's test of a half-installed second
// generation.
#include "core/vexa_op.h"

VEXA_LAUNCH(krinnBlockSparseAttentionV2)
