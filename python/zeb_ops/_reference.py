"""The operator reference: one table, rendered into the operators' docstrings
(python/zeb_ops/_ops.py), into docs/operators.md and into the README's
operator table by scripts/gen_operators.py. Edit the text here, then run that
script. The schemas and vendor pairs are not typed here: they come from the
operator declarations (csrc/plugin/operators.toml, through _declared.py).

Every argument is marked either CHECKED (the library validates it or reads it
to shape the outputs) or PASSED (handed to the vendor kernel unchanged). What
a PASSED argument means, which values the kernel accepts and how it treats
them is the kernel's business; where this library knows no more than the
argument's position, the text says so and no more.
"""
from typing import NamedTuple, Optional, Tuple

from ._declared import SCHEMAS, VENDOR_PAIRS

CHECKED = "checked by the library"
PASSED = "passed to the vendor kernel as is"
KERNELS = "its meaning is the kernel's"


class Arg(NamedTuple):
    name: str
    status: str          # CHECKED or PASSED
    meaning: str
    shape: str = ""      # relative to the query's sizes where it has one
    dtype: str = ""
    values: str = ""     # accepted values, as far as the library decides


class Out(NamedTuple):
    name: str
    shape: str
    dtype: str
    device: str
    meaning: str


class Err(NamedTuple):
    kind: str            # the Python exception type
    message: str         # exact text; <...> marks a value
    when: str


class Op(NamedTuple):
    name: str
    purpose: str         # one line, for the README's operator table
    summary: str
    args: Tuple[Arg, ...]
    outputs: Tuple[Out, ...]
    errors: Tuple[Err, ...] = ()  # its own; the errors every call may raise are added below
    notes: Tuple[str, ...] = ()

    @property
    def schema(self) -> str:
        """Exactly as registered."""
        return SCHEMAS[self.name]

    @property
    def vendor(self) -> str:
        """The vendor kernel(s) it launches."""
        return ", else ".join(VENDOR_PAIRS[self.name])


QUERY_DEVICE = "the query's device"
CURRENT_DEVICE = "the current npu device"
TENSORS_OR_CURRENT_DEVICE = "the device of its tensor arguments, else the current npu device"


def _vendor_errors(*kernels):
    errs = []
    for k in kernels:
        errs.append(Err("RuntimeError", f"{k} or {k}GetWorkspaceSize not in libvexa.so, or libvexa.so not found.",
                        "the vendor kernel cannot be found in any operator package"))
        errs.append(Err("RuntimeError", f"call {k} failed, detail:<the runtime's error text>",
                        "the vendor kernel rejected the arguments (raised by the call), or failed on the device "
                        "(raised by the next synchronising operation: a copy to the host, .item(), a "
                        f"synchronize); a second line gives the status: status <n> returned by "
                        f"{k}GetWorkspaceSize (the query) or {k} (the launch)"))
    return tuple(errs)


# ---------------------------------------------------------------------------
# The sixteen operators, in registration order.
# ---------------------------------------------------------------------------
OPERATORS: Tuple[Op, ...] = (
    Op(
        name="la",
        purpose="laser attention: fused dense attention over a 4-D query with optional attention, ALiBi and "
                "dropout masks; float32 per-row and attention outputs",
        summary="Laser attention: fused dense attention of a 4-D query against key and value, with optional "
                "attention, ALiBi and dropout masks, a scale, a head count, a layout name, a keep probability "
                "and a token window. The library checks only the query's rank and allocates two float32 "
                "outputs from the query's sizes; everything else is handed to the kernel. Its default layout "
                "'BNSD' is what la_preprocess produces; note the output order: (per-row output, attention "
                "output), the reverse of the other attention operators.",
        args=(
            Arg("query", CHECKED, "The query.", "4 dimensions; [B, N, S, D] in 'BNSD'", "the kernel's",
                "rank 4, else ValueError"),
            Arg("key", PASSED, "The key, arranged as input_layout names.", "the kernel's ([B, N, S_kv, D] in "
                "'BNSD')", "the kernel's"),
            Arg("value", PASSED, "The value, arranged as input_layout names.", "the kernel's ([B, N, S_kv, D] "
                "in 'BNSD')", "the kernel's"),
            Arg("atten_mask", PASSED, f"Attention mask; None reaches the kernel as an absent tensor. Its shape, "
                f"dtype and polarity are the kernel's."),
            Arg("alibi_mask", PASSED, "ALiBi mask; None reaches the kernel as an absent tensor. Its shape and "
                "dtype are the kernel's."),
            Arg("drop_mask", PASSED, "Dropout mask; None reaches the kernel as an absent tensor. Its shape, "
                "dtype and polarity are the kernel's."),
            Arg("scale_value", PASSED, "Scale of the attention; the default 1.0 is not 1/sqrt(D): pass the "
                "scale you want."),
            Arg("head_num", PASSED, "Head count. Not compared with any tensor size: the default 2 is wrong "
                "for most models, pass N."),
            Arg("input_layout", PASSED, "Name of the inputs' arrangement, passed as text; not validated, and "
                "it does not change the output shapes (always read from the query's first three sizes)."),
            Arg("keep_prob", PASSED, "Keep probability; " + KERNELS + "."),
            Arg("pre_tokens", PASSED, "Token window, before; " + KERNELS + "."),
            Arg("next_tokens", PASSED, "Token window, after; " + KERNELS + ". Its default is 1, not the "
                "2147483647 of pre_tokens."),
            Arg("is_highPrecision", PASSED, "Precision switch; " + KERNELS + "."),
        ),
        outputs=(
            Out("per-row output", "[query.size(0), query.size(1), query.size(2)] ([B, N, S] in 'BNSD')",
                "float32", QUERY_DEVICE, "one value per query row, written by the kernel (" + KERNELS + ")"),
            Out("attention output", "the query's shape", "float32", QUERY_DEVICE,
                "the attention result, float32 whatever the inputs' dtype"),
        ),
        errors=(
            Err("ValueError", "The first input dimension of la must be 4 but got <rank>",
                "the query does not have 4 dimensions (nothing allocated; no function name or location appended)"),
        ),
        notes=("Both outputs take the query's internal format.",
               "No argument carries the real sequence lengths, so after la_preprocess the padding keys are keys "
               "like any other: they take part in every query row's softmax (on the simulator each zero key adds "
               "exp(0 - max) to the row's sum and a zero value row), and slicing the output back to the real "
               "length does not make it dense attention. It is dense attention only when every sequence length "
               "is already a multiple of align_len: call la_preprocess with an align_len that divides the "
               "lengths (align_len=1 pads nothing), or use fused_infer_attention_score_v2, which takes the "
               "sequences as they are. Slice the padded query rows off the outputs yourself (out[:, :, :S]).",),
    ),
    Op(
        name="adaln",
        purpose="adaptive layer norm of `x`, modulated by `scale` and `shift`, with optional affine weight "
                "and bias",
        summary="Adaptive layer norm: normalizes x and modulates it with scale and shift, with an optional "
                "affine weight and bias. The library makes no check; it allocates an output like x and hands "
                "everything to the kernel.",
        args=(
            Arg("x", CHECKED, "The activations; its sizes, dtype, device and internal format define the output.",
                "any rank (for a DiT block: [B, S, H])", "the kernel's", "anything (no check: the output is "
                "shaped like x)"),
            Arg("scale", PASSED, "Modulation scale; its shape (relative to x) and dtype are the kernel's."),
            Arg("shift", PASSED, "Modulation shift; its shape and dtype are the kernel's."),
            Arg("weight", PASSED, "Affine weight; None reaches the kernel as an absent tensor."),
            Arg("bias", PASSED, "Affine bias; None reaches the kernel as an absent tensor."),
            Arg("epsilon", PASSED, "Numerical-stability term; an explicit None is replaced by 1e-5, so the "
                "kernel always receives a number."),
        ),
        outputs=(Out("out", "x's shape", "x's dtype", "x's device", "the normalized, modulated x"),),
        notes=("The output takes x's internal format.",),
    ),
    Op(
        name="adaln_v2",
        purpose="`adaln` on a rank-3 `x`, also returning two per-row reduced tensors in `x`'s dtype",
        summary="adaln on a 3-D x that also returns two per-row reduced tensors written by the same kernel. "
                "The library checks x's rank only.",
        args=(
            Arg("x", CHECKED, "The activations; its sizes, dtype, device and internal format define every "
                "output.", "[B, S, H]", "the kernel's", "exactly 3 dimensions"),
            Arg("scale", PASSED, "Modulation scale; its shape (relative to x) and dtype are the kernel's."),
            Arg("shift", PASSED, "Modulation shift; its shape and dtype are the kernel's."),
            Arg("weight", PASSED, "Affine weight; None reaches the kernel as an absent tensor."),
            Arg("bias", PASSED, "Affine bias; None reaches the kernel as an absent tensor."),
            Arg("epsilon", PASSED, "Numerical-stability term; an explicit None is replaced by 1e-5."),
        ),
        outputs=(
            Out("out", "[B, S, H] (x's shape)", "x's dtype", "x's device", "the normalized, modulated x"),
            Out("first reduced output", "[B, S, 1]", "x's dtype (not widened)", "x's device",
                "per-row values written by the kernel (" + KERNELS + ")"),
            Out("second reduced output", "[B, S, 1]", "x's dtype (not widened)", "x's device",
                "per-row values written by the kernel (" + KERNELS + ")"),
        ),
        errors=(Err("RuntimeError", "x must be 3D tensor", "x does not have 3 dimensions (nothing allocated)"),),
        notes=("All three outputs take x's internal format.",),
    ),
    Op(
        name="la_preprocess",
        purpose="re-lays query, key and value from [B, S, N, D] into half-precision [B, N, S', D], the "
                "sequence padded to a multiple of `align_len` (the layout `la` takes)",
        summary="Re-lays query, key and value from [B, S, N, D] into float16 [B, N, S', D], each sequence "
                "length S rounded up to a multiple of align_len (S' = ceil(S / align_len) * align_len): the "
                "'BNSD' layout la takes by default. The padding rows are keys and values too: la attends to "
                "them (nothing tells it the real length), so la after la_preprocess is dense attention only "
                "when S is a multiple of align_len (align_len=1 pads nothing). Slice the padded query rows off "
                "la's output: out[:, :, :S] (and .transpose(1, 2) for [B, S, N, D]).",
        args=(
            Arg("query", CHECKED, "The query; its batch size, device and internal format are used for all "
                "three outputs.", "[B, S_q, N, D]", "any (outputs are float16 whatever it is)", "exactly 4 "
                "dimensions"),
            Arg("key", CHECKED, "The key.", "[B, S_kv, N, D]; its batch size is not compared with the query's "
                "(the outputs take the query's)", "any", "exactly 4 dimensions; N and D equal to the query's"),
            Arg("value", CHECKED, "The value.", "[B, S_v, N, D]", "any", "exactly 4 dimensions; N and D equal "
                "to the query's"),
            Arg("align_len", CHECKED, "Alignment of the output sequence lengths; also passed to the kernel.",
                values="greater than 0"),
        ),
        outputs=(
            Out("aligned query", "[B, N, S_q', D]", "float16", QUERY_DEVICE,
                "the query re-laid and padded by the kernel"),
            Out("aligned key", "[B, N, S_kv', D]", "float16", QUERY_DEVICE, "the key, likewise"),
            Out("aligned value", "[B, N, S_v', D]", "float16", QUERY_DEVICE, "the value, likewise"),
        ),
        errors=(
            Err("RuntimeError", "align_len must be positive, but got <align_len>", "align_len <= 0 (checked "
                "first)"),
            Err("RuntimeError", "Query must be 4D tensor", "query rank is not 4"),
            Err("RuntimeError", "Key must be 4D tensor", "key rank is not 4"),
            Err("RuntimeError", "Value must be 4D tensor", "value rank is not 4"),
            Err("RuntimeError", "head_num of query/key/value must match, got <q>, <k>, <v>", "size 2 differs"),
            Err("RuntimeError", "head_dim of query/key/value must match, got <q>, <k>, <v>", "size 3 differs"),
            Err("RuntimeError", "align_len is too large: sequence length <S> aligned to <align_len> exceeds the "
                "int64 range", "the padded length does not fit in int64"),
        ),
        notes=("What the kernel writes into the padded rows is the kernel's (the simulator writes zeros). la "
               "cannot ignore them: no argument tells it the real lengths, so the padded keys take part in every "
               "row's softmax. With S = 277 and the default align_len=256 the result differs from dense "
               "attention by about 0.2 on the simulator; for exact dense attention pad nothing (an align_len "
               "dividing every length, align_len=1) or use fused_infer_attention_score_v2.",
               "A sequence length of 0 stays 0; a length already a multiple of align_len is unchanged; "
               "align_len 1 only swaps the sequence and head dimensions."),
    ),
    Op(
        name="rainfusionattention",
        purpose="rain-fusion sparse attention over selected key/value blocks, \"TND\" or \"BNSD\" layouts; "
                "outputs in the query's dtype",
        summary="Rain-fusion sparse attention over selected key/value blocks, in 'TND' or 'BNSD' layouts. "
                "The library checks the two layout names and allocates two outputs in the query's dtype from "
                "the query's sizes; the block selection, mask, lengths and scalars go to the kernel as is.",
        args=(
            Arg("query", CHECKED, "The query; its sizes, dtype and internal format shape both outputs.",
                "'TND': [T, N, D]; 'BNSD': [B, N, S, D]", "the kernel's", "at least 3 dimensions"),
            Arg("key", PASSED, "The key, in kv_input_layout.", "the kernel's", "the kernel's"),
            Arg("value", PASSED, "The value, in kv_input_layout.", "the kernel's", "the kernel's"),
            Arg("select_idx", PASSED, "Block-selection indices; their shape, dtype and content are the "
                "kernel's."),
            Arg("select_num_idx", PASSED, "Block-selection counts; their shape, dtype and content are the "
                "kernel's."),
            Arg("blockshape", PASSED, "Block shape, passed as an integer array (required; whether it takes "
                "one value or two is the kernel's)."),
            Arg("attn_mask", PASSED, "Attention mask; None reaches the kernel as an absent tensor. Its shape, "
                "dtype and polarity are the kernel's."),
            Arg("actual_seq_qlen", PASSED, "Actual query sequence lengths; None reaches the kernel as an "
                "empty (present) integer array."),
            Arg("actual_seq_kvlen", PASSED, "Actual key/value sequence lengths; None reaches the kernel as an "
                "empty (present) integer array."),
            Arg("block_table", PASSED, "Block table; None reaches the kernel as an absent tensor."),
            Arg("q_input_layout", CHECKED, "Layout of the query; passed as text.", values="exactly 'TND' or "
                "'BNSD'"),
            Arg("kv_input_layout", CHECKED, "Layout of key and value; passed as text. It may differ from "
                "q_input_layout.", values="exactly 'TND' or 'BNSD'"),
            Arg("head_num", PASSED, "Head count; not compared with any tensor size."),
            Arg("mask_type", PASSED, "Mask type; " + KERNELS + "."),
            Arg("scale", PASSED, "Scale of the attention; the default 1.0 is not 1/sqrt(D)."),
            Arg("inner_precise", PASSED, "Precision mode; " + KERNELS + "."),
            Arg("block_size", PASSED, "Block size (of the block table); " + KERNELS + "."),
        ),
        outputs=(
            Out("attention output", "the query's shape", "the query's dtype", QUERY_DEVICE,
                "the attention result"),
            Out("second output", "[query.size(0), query.size(1), query.size(2)]: [T, N, D] (the query's own "
                "shape) for 'TND', [B, N, S] for 'BNSD'", "the query's dtype", QUERY_DEVICE,
                "written by the kernel (" + KERNELS + ")"),
        ),
        errors=(
            Err("RuntimeError", "q_input_layout only supports 'TND' and 'BNSD' now.", "q_input_layout is "
                "anything else (case-sensitive; nothing allocated)"),
            Err("RuntimeError", "kv_input_layout only supports 'TND' and 'BNSD' now.", "kv_input_layout is "
                "anything else"),
            Err("RuntimeError", "query must have at least 3 dimensions, but got <rank>.", "the query has fewer "
                "than 3 dimensions (nothing allocated)"),
        ),
        notes=("Both outputs take the query's internal format.",),
    ),
    Op(
        name="ada_block_sparse_attention",
        purpose="adaptive block-sparse attention restricted by a block mask and count table, such as those of "
                "`sparse_block_estimate`",
        summary="Adaptive block-sparse attention restricted by a block mask and a block count table for "
                "blocks of sparse_size positions, such as the two outputs of sparse_block_estimate called "
                "with the same sparse_size, layout and head counts. The library rejects only the 'TND' layout "
                "and allocates one output like the query.",
        args=(
            Arg("query", CHECKED, "The query; its shape, dtype and internal format are the output's.",
                "as input_layout names ([B, N, S, D] in 'BNSD')", "the kernel's", "anything (no check: the output "
                "is shaped like the query)"),
            Arg("key", PASSED, "The key.", "the kernel's", "the kernel's"),
            Arg("value", PASSED, "The value.", "the kernel's", "the kernel's"),
            Arg("sparse_mask", PASSED, "Block mask, such as sparse_block_estimate's first output.",
                "the kernel's; sparse_block_estimate gives [B, N, ceil(S/sparse_size), aligned to 32]",
                "the kernel's; sparse_block_estimate gives int8"),
            Arg("sparse_count_table", PASSED, "Block count table, such as sparse_block_estimate's second "
                "output.", "the kernel's; sparse_block_estimate gives [B, N, ceil(S/sparse_size)]",
                "the kernel's; sparse_block_estimate gives int32"),
            Arg("input_layout", CHECKED, "Layout name, passed as text.", values="anything but 'TND'"),
            Arg("sparse_size", PASSED, "Block length along the sequence; use the value given to "
                "sparse_block_estimate."),
            Arg("num_heads", PASSED, "Query head count; not compared with any tensor size (default 1)."),
            Arg("num_key_value_heads", PASSED, "Key/value head count; not compared with any tensor size "
                "(default 1)."),
            Arg("scale_value", PASSED, "Scale of the attention; the default 1 is not 1/sqrt(D)."),
            Arg("causal", PASSED, "Causal flag; " + KERNELS + "."),
            Arg("inner_precise", PASSED, "Precision mode; " + KERNELS + "."),
            Arg("pre_tokens", PASSED, "Token window, before; " + KERNELS + ". The default is 214748647 "
                "(nine digits)."),
            Arg("next_tokens", PASSED, "Token window, after; " + KERNELS + "."),
            Arg("actual_seq_lengths", PASSED, "Actual query lengths; None reaches the kernel as an empty "
                "(present) integer array."),
            Arg("actual_seq_lengths_kv", PASSED, "Actual key/value lengths; None reaches the kernel as an "
                "empty (present) integer array."),
        ),
        outputs=(Out("attention output", "the query's shape", "the query's dtype", QUERY_DEVICE,
                     "the attention result"),),
        errors=(Err("RuntimeError", "input_layout currently does not support 'TND'.", "input_layout is 'TND' "
                    "(nothing allocated)"),),
        notes=("The output takes the query's internal format.",),
    ),
    Op(
        name="sparse_block_estimate",
        purpose="estimates the block-level sparsity of query/key attention: an int8 block mask and an int32 "
                "block count table",
        summary="Estimates the block-level sparsity of the query/key attention: the query's sequence is cut "
                "into blocks of sparse_size positions (blocks = ceil(S / sparse_size), aligned = blocks "
                "rounded up to a multiple of 32) and the kernel fills an int8 block mask [B, N, blocks, "
                "aligned] and an int32 count table [B, N, blocks], which ada_block_sparse_attention takes "
                "with the same sparse_size.",
        args=(
            Arg("query", CHECKED, "The query; B, N and S are read from it by input_layout.",
                "'BNSD': [B, N, S, D]; 'BSND': [B, S, N, D]; 'BSH': [B, S, H] (N = num_heads)", "the kernel's",
                "enough dimensions for its layout (4, or 3 for 'BSH')"),
            Arg("key", PASSED, "The key; its sequence length plays no part in the output shapes."),
            Arg("actual_seq_lengths", PASSED, "Actual query lengths; None reaches the kernel as an empty "
                "(present) integer array."),
            Arg("actual_seq_lengths_kv", PASSED, "Actual key lengths; None reaches the kernel as an empty "
                "(present) integer array."),
            Arg("input_layout", CHECKED, "Layout of the query; passed as text.", values="exactly 'BNSD', "
                "'BSND' or 'BSH'"),
            Arg("stride", PASSED, "Stride of the estimation; " + KERNELS + "."),
            Arg("sparse_size", CHECKED, "Block length along the sequence; also passed to the kernel.",
                values="greater than 0"),
            Arg("num_heads", CHECKED, "Query head count; with 'BSH' it is the outputs' N (H is divided by "
                "it); also passed to the kernel.", values="nonzero"),
            Arg("num_key_value_heads", PASSED, "Key head count; not compared with any tensor size."),
            Arg("scale_value", PASSED, "Scale; the default 1 is not 1/sqrt(D)."),
            Arg("threshold", PASSED, "Threshold of the estimation; " + KERNELS + "."),
            Arg("causal", PASSED, "Causal flag; " + KERNELS + "."),
            Arg("keep_sink", PASSED, "Flag; " + KERNELS + "."),
            Arg("keep_recent", PASSED, "Flag; " + KERNELS + "."),
            Arg("row_sparse", PASSED, "Row-sparsity factor; " + KERNELS + "."),
        ),
        outputs=(
            Out("block mask", "[B, N, blocks, aligned]", "int8", QUERY_DEVICE,
                "one entry per (batch, head, block, aligned block), written by the kernel"),
            Out("block count table", "[B, N, blocks]", "int32", QUERY_DEVICE,
                "one entry per (batch, head, block), written by the kernel"),
        ),
        errors=(
            Err("RuntimeError", "num_heads must be nonzero.", "num_heads is 0 (checked first)"),
            Err("RuntimeError", "sparse_size must be nonzero.", "sparse_size is 0"),
            Err("RuntimeError", "sparse_size must be positive, but got <sparse_size>.", "sparse_size < 0"),
            Err("RuntimeError", "input_layout only supports BNSD, BSND, BSH, but got: <input_layout>",
                "any other layout"),
            Err("IndexError", "Dimension out of range (expected to be in range of [-<rank>, <rank - 1>], but "
                "got <dim>)", "the query has fewer dimensions than its layout reads"),
            Err("RuntimeError", "block count of sequence length <S> with sparse_size <sparse_size> overflows "
                "int64.", "S is within sparse_size of the largest int64"),
        ),
        notes=("Both outputs take the query's internal format. S of 0 gives 0 blocks (empty outputs).",),
    ),
    Op(
        name="layernorm",
        purpose="layer norm over the trailing `normalized_shape`, with the output and two per-group reduced "
                "tensors; `impl_mode` selects the kernel's implementation",
        summary="Layer norm of input over its trailing normalized_shape dimensions, with an optional affine "
                "weight and bias; returns the output and two per-group reduced tensors. impl_mode selects "
                "the kernel's implementation and is passed through.",
        args=(
            Arg("input", CHECKED, "The tensor to normalize; its sizes, dtype, device and format define every "
                "output.", "any rank >= len(normalized_shape)", "the kernel's"),
            Arg("normalized_shape", CHECKED, "Trailing sizes normalized as one group; only its length is "
                "checked, the values go to the kernel as an integer array.", values="at most input.dim() "
                "entries"),
            Arg("weight", PASSED, "Affine weight; None reaches the kernel as an absent tensor."),
            Arg("bias", PASSED, "Affine bias; None reaches the kernel as an absent tensor."),
            Arg("eps", PASSED, "Numerical-stability term."),
            Arg("impl_mode", PASSED, "Implementation mode of the kernel; any value is accepted here; " + KERNELS
                + "."),
        ),
        outputs=(
            Out("out", "input's shape", "input's dtype", "input's device", "the normalized input"),
            Out("first reduced output", "input's leading sizes, then 1 for each normalized dimension "
                "([4, 16, 1] for input [4, 16, 64] and normalized_shape [64]); [0] when a leading size is 0",
                "input's dtype (not widened)", "input's device", "per-group values written by the kernel "
                "(" + KERNELS + ")"),
            Out("second reduced output", "as the first", "input's dtype (not widened)", "input's device",
                "per-group values written by the kernel (" + KERNELS + ")"),
        ),
        errors=(
            Err("RuntimeError", "normalized_shape must fit within input dimensions, but got "
                "normalized_shape.size()=<len> and input.dim()=<rank>", "normalized_shape is longer than "
                "input's rank (raised after out was allocated: an input too large for the device gets the "
                "out-of-memory error instead)"),
        ),
        notes=("All three outputs take input's internal format.",),
    ),
    Op(
        name="block_sparse_attention",
        purpose='attention under an optional block-sparse mask ("TND"/"BNSD") with an optional log-sum-exp; '
                'FP8 inputs with dequantisation scales when the vendor library has the second generation',
        summary="Attention under an optional block-sparse mask, in 'TND' or 'BNSD', with an optional "
                "log-sum-exp and, for 8-bit float inputs, dequantisation scales. It launches the second "
                "kernel generation (krinnBlockSparseAttentionV2) when the vendor library has it, else the "
                "first, which takes no scales.",
        args=(
            Arg("query", CHECKED, "The query; its sizes, options and format shape both outputs.",
                "'TND': [T, N, D]; 'BNSD': [B, N, S, D]", "the kernel's"),
            Arg("key", PASSED, "The key.", "the kernel's", "the kernel's"),
            Arg("value", PASSED, "The value.", "the kernel's", "the kernel's"),
            Arg("block_sparse_mask", PASSED, "Block-sparse mask; None stays absent. Its shape, dtype and "
                "polarity are the kernel's."),
            Arg("block_shape", PASSED, "Block shape, as an integer array; " + KERNELS + "."),
            Arg("q_input_layout", CHECKED, "Layout of the query; passed as text.", values="exactly 'TND' or "
                "'BNSD'"),
            Arg("kv_input_layout", CHECKED, "Layout of key and value; passed as text.", values="exactly 'TND' "
                "or 'BNSD', and equal to q_input_layout"),
            Arg("num_key_value_heads", PASSED, "Key/value head count; not compared with any tensor size "
                "(default 1)."),
            Arg("scale_value", PASSED, "Scale of the attention; the default 1.0 is not 1/sqrt(D)."),
            Arg("inner_precise", PASSED, "Precision mode; " + KERNELS + "."),
            Arg("actual_seq_lengths", CHECKED, "Actual query lengths, as an integer array; None stays "
                "absent.", values="required with 'TND'"),
            Arg("actual_seq_lengths_kv", CHECKED, "Actual key/value lengths; None stays absent.",
                values="required with 'TND'"),
            Arg("softmax_lse_flag", PASSED, "Nonzero hands the LSE output to the kernel; with 0 (the default) "
                "the returned LSE is never written. Also passed as an integer."),
            Arg("q_dequant_scale", CHECKED, "Dequantisation scale of an 8-bit float query; its presence makes "
                "the output bfloat16. Second generation only."),
            Arg("k_dequant_scale", CHECKED, "Dequantisation scale of the key. Second generation only."),
            Arg("v_dequant_scale", CHECKED, "Dequantisation scale of the value. Second generation only."),
        ),
        outputs=(
            Out("attention output", "the query's shape", "bfloat16 when q_dequant_scale is given, else the "
                "query's dtype", QUERY_DEVICE, "the attention result"),
            Out("LSE", "'TND': [T, N, 1]; 'BNSD': [B, N, S, 1]", "float32", QUERY_DEVICE,
                "log-sum-exp; written only when softmax_lse_flag is nonzero, else undefined content"),
        ),
        errors=(
            Err("RuntimeError", "block_sparse_attention: q_input_layout only supports 'TND' and 'BNSD', got "
                "<q_input_layout>", "bad query layout (nothing allocated)"),
            Err("RuntimeError", "block_sparse_attention: kv_input_layout only supports 'TND' and 'BNSD', got "
                "<kv_input_layout>", "bad key/value layout"),
            Err("RuntimeError", "block_sparse_attention: q_input_layout and kv_input_layout must be "
                "consistent.", "the layouts differ"),
            Err("RuntimeError", "block_sparse_attention: actual_seq_lengths and actual_seq_lengths_kv are "
                "required for TND layout.", "'TND' without both lists"),
            Err("IndexError", "Dimension out of range (expected to be in range of [-<rank>, <rank - 1>], but "
                "got <dim>)", "the query is too small for the LSE shape"),
            Err("RuntimeError", "block_sparse_attention: FP8 (q/k/v_dequant_scale) requires "
                "krinnBlockSparseAttentionV2, which is not available in the current XOVA. Please use BF16/FP16 "
                "inputs or upgrade XOVA.", "a dequantisation scale is given and the vendor library has only "
                "the first generation (raised after both outputs were allocated)"),
        ),
        notes=("Both outputs take the query's internal format.",),
    ),
    Op(
        name="eagle_quant_block_sparse_attention",
        purpose="block-sparse attention over possibly quantized query, key and value with optional scales and "
                "declared input types; output and float32 log-sum-exp",
        summary="Block-sparse attention over possibly quantized query, key and value, in 'TND' or 'BNSD', "
                "with optional dequantisation scales and declared input dtypes; returns the output and a "
                "float32 log-sum-exp.",
        args=(
            Arg("query", CHECKED, "The query; its sizes, options and format shape both outputs.",
                "'TND': [T, N, D]; 'BNSD': [B, N, S, D]", "checked against query_dtype"),
            Arg("key", CHECKED, "The key.", "the kernel's", "checked against key_dtype"),
            Arg("value", CHECKED, "The value.", "the kernel's", "checked against value_dtype"),
            Arg("block_sparse_mask", PASSED, "Block-sparse mask; None reaches the kernel as an absent tensor. "
                "Its shape, dtype and polarity are the kernel's."),
            Arg("block_shape", PASSED, "Block size, as an integer array; " + KERNELS + "."),
            Arg("q_input_layout", CHECKED, "Layout of the query; passed as text.", values="exactly 'TND' or "
                "'BNSD'"),
            Arg("kv_input_layout", CHECKED, "Layout of key and value; passed as text.", values="exactly 'TND' "
                "or 'BNSD', and equal to q_input_layout"),
            Arg("num_key_value_heads", PASSED, "Key/value head count; not compared with any tensor size."),
            Arg("scale_value", PASSED, "Scale of the attention; the default 1.0 is not 1/sqrt(D)."),
            Arg("inner_precise", PASSED, "Precision mode; " + KERNELS + "."),
            Arg("actual_seq_lengths", CHECKED, "Per-sequence query lengths, as an integer array; None stays "
                "absent.", values="required with 'TND'"),
            Arg("actual_seq_lengths_kv", CHECKED, "Per-sequence key/value lengths; None stays absent.",
                values="required with 'TND'"),
            Arg("softmax_lse_flag", PASSED, "Nonzero hands the LSE output to the kernel; with 0 (the default) "
                "the returned LSE is never written."),
            Arg("query_scale", CHECKED, "Dequantisation scale of the query; passed as is, and its presence "
                "makes the default output dtype bfloat16."),
            Arg("key_scale", PASSED, "Dequantisation scale of the key."),
            Arg("value_scale", PASSED, "Dequantisation scale of the value."),
            Arg("query_dtype", CHECKED, "Declared dtype of the query; never reaches the kernel.",
                values="the query's dtype, or anything for an int8 query"),
            Arg("key_dtype", CHECKED, "Declared dtype of the key; never reaches the kernel.",
                values="the key's dtype, or anything for an int8 key"),
            Arg("value_dtype", CHECKED, "Declared dtype of the value; never reaches the kernel.",
                values="the value's dtype, or anything for an int8 value"),
            Arg("output_dtype", CHECKED, "Dtype of the attention output, when given."),
        ),
        outputs=(
            Out("attention output", "the query's shape", "output_dtype if given, else bfloat16 when "
                "query_scale is given, else the query's dtype", QUERY_DEVICE, "the attention result"),
            Out("LSE", "'TND': [T, N, 1]; 'BNSD': [B, N, S, 1]", "float32", QUERY_DEVICE,
                "log-sum-exp; written only when softmax_lse_flag is nonzero"),
        ),
        errors=(
            Err("RuntimeError", "eagle_quant_block_sparse_attention: q_input_layout only supports 'TND' and "
                "'BNSD', got <q_input_layout>", "bad query layout (nothing allocated)"),
            Err("RuntimeError", "eagle_quant_block_sparse_attention: kv_input_layout only supports 'TND' and "
                "'BNSD', got <kv_input_layout>", "bad key/value layout"),
            Err("RuntimeError", "eagle_quant_block_sparse_attention: q_input_layout and kv_input_layout must "
                "be consistent.", "the layouts differ"),
            Err("RuntimeError", "eagle_quant_block_sparse_attention: actual_seq_lengths and "
                "actual_seq_lengths_kv are required for TND layout.", "'TND' without both lists"),
            Err("RuntimeError", "eagle_quant_block_sparse_attention: <name>_dtype (<declared>) is incompatible "
                "with tensor dtype (<actual>)", "a declared dtype differs from a non-int8 tensor's, checked "
                "query, key, value in turn after the outputs were allocated; names as the framework prints "
                "them (Half, BFloat16, Float)"),
        ),
        notes=("Both outputs take the query's internal format.",),
    ),
    Op(
        name="quant_flash_attn",
        purpose="flash attention over quantized query, key and value with dequantisation scales; bfloat16 "
                "output and optional float32 log-sum-exp",
        summary="Flash attention over quantized query, key and value, each with its dequantisation scales, "
                "quantization mode and block size; optional paged cache, variable-length sequences, sinks, "
                "mask, window and a metadata block from quant_flash_attn_metadata. The output is always "
                "bfloat16; the float32 LSE is a [0] placeholder unless return_softmax_lse is nonzero. A "
                "torch.uint8 tensor carries packed low-precision data named by its *_dtype code (290, 293, "
                "296).",
        args=(
            Arg("query", CHECKED, "The query; its sizes and options shape both outputs.",
                "layout_q: 'BSND' [B, S, N, D], 'TND' [T, N, D], anything else read as [B, N, S, D]",
                "any; uint8 needs q_dtype 296 or 290"),
            Arg("key", CHECKED, "The key, in layout_kv.", "the kernel's", "any; uint8 needs k_dtype 296 or 290"),
            Arg("value", CHECKED, "The value, in layout_kv; its last size (size 2 in 'TND') is the output's "
                "head size.", "the kernel's", "any; uint8 needs v_dtype 296 or 290"),
            Arg("q_descale", CHECKED, "Dequantisation scales of the query.", "the kernel's",
                "any; uint8 needs q_descale_dtype 293"),
            Arg("k_descale", CHECKED, "Dequantisation scales of the key.", "the kernel's",
                "any; uint8 needs k_descale_dtype 293"),
            Arg("v_descale", CHECKED, "Dequantisation scales of the value.", "the kernel's",
                "any; uint8 needs v_descale_dtype 293"),
            Arg("q_quant_mode", PASSED, "Quantization mode of the query (required); " + KERNELS + "."),
            Arg("k_quant_mode", PASSED, "Quantization mode of the key (required); " + KERNELS + "."),
            Arg("v_quant_mode", PASSED, "Quantization mode of the value (required); " + KERNELS + "."),
            Arg("block_table", PASSED, "Paged-cache block table; None reaches the kernel as an absent tensor."),
            Arg("cu_seqlens_q", PASSED, "Cumulative query sequence lengths; None: absent."),
            Arg("cu_seqlens_kv", PASSED, "Cumulative key/value sequence lengths; None: absent."),
            Arg("seqused_q", PASSED, "Used query sequence lengths; None: absent."),
            Arg("seqused_kv", PASSED, "Used key/value sequence lengths; None: absent."),
            Arg("sinks", PASSED, "Sinks tensor; None: absent. " + KERNELS.capitalize() + "."),
            Arg("attn_mask", PASSED, "Attention mask; None: absent. Its shape, dtype and polarity are the "
                "kernel's."),
            Arg("metadata", PASSED, "Metadata block of quant_flash_attn_metadata; None: absent."),
            Arg("q_dtype", CHECKED, "Data-type code of a uint8 query; 296 also doubles the output's head "
                "size (two 4-bit values per byte).", values="None or any for a non-uint8 query; 296 or 290 "
                "for a uint8 one"),
            Arg("k_dtype", CHECKED, "Data-type code of a uint8 key.", values="296 or 290 for a uint8 key"),
            Arg("v_dtype", CHECKED, "Data-type code of a uint8 value.", values="296 or 290 for a uint8 value"),
            Arg("q_descale_dtype", CHECKED, "Data-type code of uint8 query scales.", values="293 for uint8 "
                "scales"),
            Arg("k_descale_dtype", CHECKED, "Data-type code of uint8 key scales.", values="293 for uint8 "
                "scales"),
            Arg("v_descale_dtype", CHECKED, "Data-type code of uint8 value scales.", values="293 for uint8 "
                "scales"),
            Arg("quant_block_size_qs", PASSED, "Quantization block size of the query; " + KERNELS + "."),
            Arg("quant_block_size_ks", PASSED, "Quantization block size of the key; " + KERNELS + "."),
            Arg("quant_block_size_vs", PASSED, "Quantization block size of the value; " + KERNELS + "."),
            Arg("softmax_scale", PASSED, "Softmax scale; the default 1.0 is not 1/sqrt(D)."),
            Arg("mask_mode", PASSED, "Mask mode; " + KERNELS + "."),
            Arg("win_left", PASSED, "Left window bound; " + KERNELS + "."),
            Arg("win_right", PASSED, "Right window bound; " + KERNELS + "."),
            Arg("max_seqlen_q", PASSED, "Maximum query sequence length; " + KERNELS + "."),
            Arg("max_seqlen_kv", PASSED, "Maximum key/value sequence length; " + KERNELS + "."),
            Arg("layout_q", CHECKED, "Layout of the query, read for the output shapes and passed as text.",
                values="'TND', 'BSND'; anything else is read as BNSD (no error)"),
            Arg("layout_kv", PASSED, "Layout of key and value, passed as text."),
            Arg("layout_out", CHECKED, "Layout of the output, read for its shape and passed as text.",
                values="'TND', 'BNSD'; anything else is written as BSND (no error)"),
            Arg("softmax_precision", PASSED, "Softmax precision; " + KERNELS + "."),
            Arg("return_softmax_lse", CHECKED, "Nonzero requests the LSE output; passed as the integer given."),
        ),
        outputs=(
            Out("attention output", "by layout_out: 'TND' [T, N, D'], 'BNSD' [B, N, S, D'], else [B, S, N, D']; "
                "D' is the value's head size, doubled when q_dtype is 296; sizes the query layout does not "
                "read are 0", "bfloat16", QUERY_DEVICE, "the attention result"),
            Out("LSE", "[0] unless return_softmax_lse; else [N, T] for a 3-D query, [B, N, S] for 'BSND', "
                "[q.size(0), q.size(1), q.size(2)] otherwise", "float32", QUERY_DEVICE, "log-sum-exp"),
        ),
        errors=(
            Err("RuntimeError", "<name>_dtype can not be None when <name> is torch.uint8.", "a uint8 query, key, "
                "value or scale tensor without its code (names q, k, v, q_descale, k_descale, v_descale; "
                "checked in that order; nothing allocated)"),
            Err("RuntimeError", "<name>_dtype must be qeltrix.float4_e2m1fn_x2 or qeltrix.kvfloat8.",
                "a uint8 query, key or value with a code other than 296 or 290"),
            Err("RuntimeError", "<name>_dtype must be qeltrix.float8_e8m0fnu.", "uint8 scales (names q_descale, "
                "k_descale, v_descale) with a code other than 293"),
            Err("RuntimeError", "output head size 2 x <D> overflows int64.", "q_dtype 296 with a head size "
                "whose double does not fit in int64"),
            Err("RuntimeError", "unsupported tensor size in 4-bit dtype.", "a zero-dimensional uint8 tensor "
                "with code 296"),
        ),
        notes=("Both outputs take the query's internal format.",),
    ),
    Op(
        name="quant_flash_attn_metadata",
        purpose="the int32 [4096] metadata block a later `quant_flash_attn` call takes, from head counts, "
                "quantization modes, sequence lengths and layouts; callable without any tensor",
        summary="Asks the kernel to fill the int32 [4096] metadata block that a later quant_flash_attn call "
                "takes as metadata. Callable without any tensor; makes no check of its own. Absent optional "
                "values get the defaults of the matching quant_flash_attn arguments.",
        args=(
            Arg("num_heads_q", PASSED, "Query heads."),
            Arg("num_heads_kv", PASSED, "Key/value heads."),
            Arg("head_dim", PASSED, "Head size."),
            Arg("q_quant_mode", PASSED, "Quantization mode of the query; " + KERNELS + "."),
            Arg("k_quant_mode", PASSED, "Quantization mode of the key; " + KERNELS + "."),
            Arg("v_quant_mode", PASSED, "Quantization mode of the value; " + KERNELS + "."),
            Arg("cu_seqlens_q", PASSED, "Cumulative query lengths; None: absent. When batch_size is None and "
                "it has n > 0 entries, the batch size is n - 1."),
            Arg("cu_seqlens_kv", PASSED, "Cumulative key/value lengths; None: absent."),
            Arg("seqused_q", PASSED, "Used query lengths; None: absent. Gives the batch size (its size 0) "
                "when neither batch_size nor a non-empty cu_seqlens_q does."),
            Arg("seqused_kv", PASSED, "Used key/value lengths; None: absent."),
            Arg("batch_size", PASSED, "Batch size, passed unchanged when given (even 0 or negative); None: "
                "derived as above, else 0."),
            Arg("max_seqlen_q", PASSED, "None means -1."),
            Arg("max_seqlen_kv", PASSED, "None means -1."),
            Arg("q_dtype", PASSED, "Data-type code, passed as a plain integer; None means 0."),
            Arg("k_dtype", PASSED, "Data-type code, passed as a plain integer; None means 0."),
            Arg("v_dtype", PASSED, "Data-type code, passed as a plain integer; None means 0."),
            Arg("mask_mode", PASSED, "None means 1."),
            Arg("win_left", PASSED, "None means -1."),
            Arg("win_right", PASSED, "None means -1."),
            Arg("layout_q", PASSED, "None means 'BSND'."),
            Arg("layout_kv", PASSED, "None means 'BSND'."),
            Arg("layout_out", PASSED, "None means 'BSND'."),
        ),
        outputs=(Out("metadata", "[4096]", "int32", TENSORS_OR_CURRENT_DEVICE,
                     "the metadata block, written by the kernel; its shape never depends on the arguments"),),
        notes=("The first six arguments are positional, the rest keyword-only.",),
    ),
    Op(
        name="fused_infer_attention_score_v2",
        purpose="fused inference attention (optional paged key/value cache, quantization scales, rotary "
                "parts, optional log-sum-exp), output shapes inferred over fourteen layouts",
        summary="Fused inference attention: a query against key and value (optionally a paged cache through "
                "block_table), with optional masks, rotary parts, sequence lengths, quantization scales and "
                "a learnable sink. The output shape is inferred over fourteen input layouts (table below); the "
                "float32 LSE is a [0] placeholder unless return_softmax_lse. Everything after value is "
                "keyword-only. Defaults that bite: num_query_heads=1, input_layout='BSH', softmax_scale=1.0.",
        args=(
            Arg("query", CHECKED, "The query; its rank must be the layout's.", "by input_layout: 'BSH' "
                "[B, S, H], 'BSND' [B, S, N, D], 'BNSD' [B, N, S, D], 'TND' [T, N, D], 'NTD' [N, T, D], 'NSD' "
                "[N, S, D]", "the kernel's; int8 makes the default output half (or query_rope's dtype)"),
            Arg("key", PASSED, "The key (or key cache), handed to the kernel as a one-tensor list.",
                "the kernel's", "the kernel's"),
            Arg("value", CHECKED, "The value (or value cache); its head size is the output's.",
                "same rank as the query without block_table ('BSH': [B, S_kv, H_kv]); with block_table rank "
                "3, 4 or 5", "the kernel's"),
            Arg("query_rope", CHECKED, "Rotary part of the query; passed with query_rope_dtype. Its dtype "
                "is the default output dtype of an int8 query."),
            Arg("key_rope", PASSED, "Rotary part of the key; passed with key_rope_dtype."),
            Arg("pse_shift", PASSED, "None: absent. " + KERNELS.capitalize() + "."),
            Arg("atten_mask", PASSED, "Attention mask; None: absent. Its shape, dtype and polarity are the "
                "kernel's."),
            Arg("actual_seq_qlen", PASSED, "Actual query lengths; None reaches the kernel as an absent array."),
            Arg("actual_seq_kvlen", PASSED, "Actual key/value lengths; None: an absent array."),
            Arg("block_table", CHECKED, "Block table of a paged cache; its presence changes how the value's "
                "head size is read. Passed as is."),
            Arg("dequant_scale1", PASSED, "Quantization argument; " + KERNELS + "."),
            Arg("quant_scale1", PASSED, "Quantization argument; " + KERNELS + "."),
            Arg("dequant_scale2", PASSED, "Quantization argument; " + KERNELS + "."),
            Arg("dequant_scale_query", PASSED, "Query dequantisation scale; passed with "
                "dequant_scale_query_dtype."),
            Arg("dequant_scale_key", PASSED, "Key dequantisation scale; passed with dequant_scale_key_dtype."),
            Arg("dequant_offset_key", PASSED, "Key dequantisation offset."),
            Arg("dequant_scale_value", PASSED, "Value dequantisation scale; passed with "
                "dequant_scale_value_dtype."),
            Arg("dequant_offset_value", PASSED, "Value dequantisation offset."),
            Arg("dequant_scale_key_rope", PASSED, "Dequantisation scale of key_rope; passed with "
                "dequant_scale_key_rope_dtype."),
            Arg("quant_scale_out", CHECKED, "Output quantization scale; when given (and out_dtype is not) the "
                "output is int8. Passed as is."),
            Arg("quant_offset_out", PASSED, "Output quantization offset."),
            Arg("learnable_sink", PASSED, "Learnable sink tensor; " + KERNELS + "."),
            Arg("num_query_heads", CHECKED, "Query head count N; with 'BSH' the head size is H / N. The "
                "default 1 is wrong for most models.", values="greater than 0"),
            Arg("num_key_value_heads", CHECKED, "Key/value head count; 0 (the default) means num_query_heads, "
                "and that replaced value is what the kernel receives.", values="0 or greater"),
            Arg("softmax_scale", PASSED, "Softmax scale; the default 1.0 is not 1/sqrt(D)."),
            Arg("pre_tokens", PASSED, "Token window, before; " + KERNELS + "."),
            Arg("next_tokens", PASSED, "Token window, after; " + KERNELS + "."),
            Arg("input_layout", CHECKED, "Query layout, or query and output layouts joined ('BSH_BNSD'); "
                "passed as text.", values="one of the fourteen layouts of the table 'Layouts of "
                "fused_infer_attention_score_v2'"),
            Arg("sparse_mode", PASSED, "Sparse mode; " + KERNELS + "."),
            Arg("block_size", PASSED, "Block size; " + KERNELS + "."),
            Arg("query_quant_mode", PASSED, "Quantization mode; " + KERNELS + "."),
            Arg("key_quant_mode", PASSED, "Quantization mode; " + KERNELS + "."),
            Arg("value_quant_mode", PASSED, "Quantization mode; " + KERNELS + "."),
            Arg("inner_precise", PASSED, "Precision mode; " + KERNELS + "."),
            Arg("return_softmax_lse", CHECKED, "True requests the LSE output; also passed to the kernel."),
            Arg("query_dtype", PASSED, "Data-type code of a uint8 query (see the data type codes)."),
            Arg("key_dtype", PASSED, "Data-type code of a uint8 key."),
            Arg("value_dtype", PASSED, "Data-type code of a uint8 value."),
            Arg("query_rope_dtype", PASSED, "Data-type code of a uint8 query_rope."),
            Arg("key_rope_dtype", PASSED, "Data-type code of a uint8 key_rope."),
            Arg("key_shared_prefix_dtype", PASSED, "Accepted and ignored."),
            Arg("value_shared_prefix_dtype", PASSED, "Accepted and ignored."),
            Arg("dequant_scale_query_dtype", PASSED, "Data-type code of a uint8 dequant_scale_query."),
            Arg("dequant_scale_key_dtype", PASSED, "Data-type code of a uint8 dequant_scale_key."),
            Arg("dequant_scale_value_dtype", PASSED, "Data-type code of a uint8 dequant_scale_value."),
            Arg("dequant_scale_key_rope_dtype", PASSED, "Data-type code of a uint8 dequant_scale_key_rope."),
            Arg("out_dtype", CHECKED, "Dtype of the attention output, when given (overrides every other "
                "rule)."),
        ),
        outputs=(
            Out("attention output", "by the output layout, with the value's head size D' (the query's D when "
                "either is 0): 'BSH' [B, S, N*D'], 'BSND' [B, S, N, D'], 'BNSD' [B, N, S, D'], 'NBSD' "
                "[N, B, S, D'], 'TND' [T, N, D'], 'NTD' [N, T, D'], 'NSD' [N, S, D']", "out_dtype; else int8 "
                "with quant_scale_out; else for an int8 query query_rope's dtype or float16; else the "
                "query's dtype", QUERY_DEVICE, "the attention result"),
            Out("LSE", "[0] unless return_softmax_lse; else [T, N, 1] for input layouts 'TND', 'NTD', "
                "'TND_NTD', 'NTD_TND', [B, N, S, 1] otherwise ('NSD': [1, N, S, 1])", "float32",
                QUERY_DEVICE, "log-sum-exp"),
        ),
        errors=(
            Err("RuntimeError", "num_query_heads should be greater than 0, but got <num_query_heads>",
                "num_query_heads <= 0 (checked first; nothing allocated)"),
            Err("RuntimeError", "num_key_value_heads should be greater than or equal to 0, but got "
                "<num_key_value_heads>", "num_key_value_heads < 0 (checked after num_query_heads; nothing "
                "allocated)"),
            Err("RuntimeError", "unsupported fused_infer_attention_score input_layout: <input_layout>",
                "input_layout not in the table (case-sensitive)"),
            Err("RuntimeError", "query dim does not match input_layout <input_layout>", "the query's rank is "
                "not the layout's"),
            Err("RuntimeError", "when page attention is enabled, value dim should be 3, 4, or 5, but got <rank>",
                "block_table given and value rank not 3, 4 or 5"),
            Err("RuntimeError", "when page attention is disabled, value dim should equal query dim.",
                "no block_table and value rank differs from the query's"),
            Err("RuntimeError", "value head size <a> x <b> overflows int64.", "a rank-5 paged value whose "
                "head size does not fit in int64"),
            Err("RuntimeError", "output hidden size <N> x <D'> overflows int64.", "a 'BSH' output whose hidden "
                "size does not fit in int64"),
            Err("RuntimeError", "unsupported tensor size in 4-bit dtype.", "a zero-dimensional uint8 tensor "
                "with code 296"),
        ),
        notes=("With block_table the value's head size is: rank 3 value.size(2) / num_key_value_heads; rank 4 "
               "value.size(3); rank 5 value.size(2) * value.size(4). Without it: 'BSH' value.size(2) / "
               "num_key_value_heads; 'BSND', 'BNSD' value.size(3); 'TND', 'NTD', 'NSD' value.size(2).",
               "The attention output takes the query's internal format.",),
    ),
    Op(
        name="mul_add",
        purpose='`a + b * c` for [batch, seq, hidden] tensors, `c` broadcast along the sequence',
        summary="Multiply-add of three [batch, seq, hidden] tensors, c broadcast along the sequence. The "
                "library fixes the shapes; the arithmetic is the kernel's: the simulator computes a + b * c "
                "(in double, rounded once), the gated residual of a DiT block as mul_add(x, attn_out, gate).",
        args=(
            Arg("a", CHECKED, "First operand; its sizes, options and format are the output's.",
                "[B, S, H]", "float32, float16, bfloat16 or float64 on the simulator; equal to b's and c's",
                "rank 3"),
            Arg("b", CHECKED, "Second operand.", "[B, S, H] (a's shape)", "a's dtype", "rank 3; sizes equal "
                "to a's"),
            Arg("c", CHECKED, "Broadcast operand.", "[B, 1, H]", "a's dtype", "rank 3; size 1 is 1; sizes 0 "
                "and 2 equal to a's"),
        ),
        outputs=(Out("out", "[B, S, H] (a's shape)", "a's dtype", "a's device",
                     "the kernel's multiply-add (a + b * c on the simulator)"),),
        errors=(
            Err("RuntimeError", "mul_add: a must be 3D [batch_size, seq_len, hidden_size], got <rank>D",
                "a's rank is not 3"),
            Err("RuntimeError", "mul_add: b must be 3D [batch_size, seq_len, hidden_size], got <rank>D",
                "b's rank is not 3"),
            Err("RuntimeError", "mul_add: c must be 3D [batch_size, 1, hidden_size], got <rank>D",
                "c's rank is not 3"),
            Err("RuntimeError", "mul_add: batch_size must match across inputs, got <a> vs <b> vs <c>",
                "sizes 0 differ"),
            Err("RuntimeError", "mul_add: hidden_size must match across inputs, got <a> vs <b> vs <c>",
                "sizes 2 differ"),
            Err("RuntimeError", "mul_add: seq_len of a and b must match, got <a> vs <b>", "sizes 1 of a and b "
                "differ"),
            Err("RuntimeError", "mul_add: c.size(1) must be 1 (broadcast dim), got <size>", "c is not "
                "broadcast along the sequence"),
            Err("RuntimeError", "mul_add: all inputs must have the same dtype", "mixed dtypes"),
        ),
        notes=("Checked in the order listed, before anything is allocated. An empty a returns an empty tensor "
               "like a without calling the kernel. The output takes a's internal format.",),
    ),
    Op(
        name="norm_rope_concat",
        purpose="fused query/key normalization, rotary embedding and concatenation of the encoder and main "
                "streams, with eight float32 reduced outputs",
        summary="Fused query/key normalization, rotary embedding and concatenation of the encoder (text) and "
                "main (image) streams along the sequence. Inputs are [B, S, N, D]; the three main outputs are "
                "[B, N, S_enc + S, D], ready for attention in 'BNSD'; eight float32 reduced outputs follow. "
                "B, N and D of every output come from the query.",
        args=(
            Arg("query", CHECKED, "Main-stream query.", "[B, S, N, D]", "the kernel's", "exactly 4 dimensions"),
            Arg("key", CHECKED, "Main-stream key.", "[B, S_k, N, D] (only S_k is read)", "the kernel's",
                "exactly 4 dimensions"),
            Arg("value", CHECKED, "Main-stream value.", "[B, S_v, N, D] (only S_v is read)", "the kernel's",
                "exactly 4 dimensions"),
            Arg("encoder_query", CHECKED, "Encoder-stream query; its size 1 (E_q) lengthens output 1.",
                "[B, E_q, N, D] (only E_q is read)", "the kernel's", "at least 2 dimensions when given"),
            Arg("encoder_key", CHECKED, "Encoder-stream key; its size 1 (E_k) lengthens output 2.",
                "[B, E_k, N, D]", "the kernel's", "at least 2 dimensions when given"),
            Arg("encoder_value", CHECKED, "Encoder-stream value; its size 1 (E_v) lengthens output 3.",
                "[B, E_v, N, D]", "the kernel's", "at least 2 dimensions when given"),
            Arg("norm_query_weight", PASSED, "Normalization weight of the main query; its shape is the "
                "kernel's."),
            Arg("norm_query_bias", PASSED, "Normalization bias of the main query."),
            Arg("norm_key_weight", PASSED, "Normalization weight of the main key."),
            Arg("norm_key_bias", PASSED, "Normalization bias of the main key."),
            Arg("norm_added_query_weight", PASSED, "Normalization weight of the encoder query."),
            Arg("norm_added_query_bias", PASSED, "Normalization bias of the encoder query."),
            Arg("norm_added_key_weight", PASSED, "Normalization weight of the encoder key."),
            Arg("norm_added_key_bias", PASSED, "Normalization bias of the encoder key."),
            Arg("rope_sin", PASSED, "Sine table of the rotary embedding; its shape and dtype are the "
                "kernel's."),
            Arg("rope_cos", PASSED, "Cosine table of the rotary embedding; its shape and dtype are the "
                "kernel's."),
            Arg("norm_type", PASSED, "Kind of normalization of the main stream; the values are the kernel's."),
            Arg("norm_added_type", PASSED, "Kind of normalization of the encoder stream; the values are the "
                "kernel's."),
            Arg("rope_type", PASSED, "Kind of rotary embedding; the values are the kernel's."),
            Arg("concat_order", PASSED, "Order in which the two streams are concatenated; the values, and so "
                "which stream comes first in outputs 1 to 3, are the kernel's. It changes no output shape."),
            Arg("eps", PASSED, "Normalization epsilon."),
            Arg("is_training", PASSED, "Training flag; " + KERNELS + ". It changes no output."),
        ),
        outputs=(
            Out("query out", "[B, N, S + E_q, D]", "query's dtype", QUERY_DEVICE,
                "query result, encoder and main streams concatenated"),
            Out("key out", "[B, N, S_k + E_k, D]", "key's dtype", "key's device", "key result, concatenated"),
            Out("value out", "[B, N, S_v + E_v, D]", "value's dtype", "value's device",
                "value result, concatenated"),
            Out("reduced 4", "[B, S, N, 1]", "float32", QUERY_DEVICE,
                "first reduced tensor of the main query normalization (" + KERNELS + ")"),
            Out("reduced 5", "[B, S, N, 1]", "float32", QUERY_DEVICE,
                "second reduced tensor of the main query normalization"),
            Out("reduced 6", "[B, S_k, N, 1]", "float32", QUERY_DEVICE,
                "first reduced tensor of the main key normalization"),
            Out("reduced 7", "[B, S_k, N, 1]", "float32", QUERY_DEVICE,
                "second reduced tensor of the main key normalization"),
            Out("reduced 8", "[B, E_q, N, 1], or [1] without an encoder query", "float32", QUERY_DEVICE,
                "first reduced tensor of the encoder query normalization"),
            Out("reduced 9", "as reduced 8", "float32", QUERY_DEVICE,
                "second reduced tensor of the encoder query normalization"),
            Out("reduced 10", "[B, E_k, N, 1], or [1] without an encoder key", "float32", QUERY_DEVICE,
                "first reduced tensor of the encoder key normalization"),
            Out("reduced 11", "as reduced 10", "float32", QUERY_DEVICE,
                "second reduced tensor of the encoder key normalization"),
        ),
        errors=(
            Err("RuntimeError", "query must be 4D [B,S,N,D], got <rank>D", "query rank is not 4"),
            Err("RuntimeError", "key must be 4D [B,S,N,D], got <rank>D", "key rank is not 4"),
            Err("RuntimeError", "value must be 4D [B,S,N,D], got <rank>D", "value rank is not 4"),
            Err("IndexError", "Dimension out of range (expected to be in range of [-1, 0], but got 1)",
                "an encoder tensor of one dimension"),
            Err("RuntimeError", "<query|key|value> sequence length <S> plus encoder sequence length <E> "
                "overflows int64.", "the concatenated length does not fit in int64"),
        ),
        notes=("Mismatched batch sizes, head counts or head dims between the inputs are not rejected here: "
               "outputs are shaped with the query's B, N and D.",
               "Outputs 1 to 3 take their input's internal format; outputs 4 to 11 format 2 (plain ND).",),
    ),
    Op(
        name="frequency_regulator",
        purpose="hands a requested frequency (0 to 2^32−1) to the accelerator and returns the value it "
                "reports, as an int64 [1] tensor; callable with the integer alone",
        summary="Hands a requested frequency to the accelerator and returns the value the kernel reports, as "
                "an int64 [1] tensor. Callable with the integer alone.",
        args=(Arg("freq", CHECKED, "Requested frequency, in the kernel's unit; passed as an unsigned 32-bit "
                  "integer.", values="0 to 4294967295"),),
        outputs=(Out("reported", "[1]", "int64", CURRENT_DEVICE, "the value the kernel writes (its meaning is "
                     "the kernel's), widened from a signed 32-bit int: reports of 2**31 and above come back "
                     "negative; out.item() & 0xFFFFFFFF gives the unsigned value"),),
        errors=(Err("RuntimeError", "freq must be in range [0, UINT32_MAX], but got <freq>", "freq out of range "
                    "(nothing allocated)"),),
    ),
)


def _with_call_errors(op):
    """The errors every operator with tensor or dtype arguments raises before
    its own checks, and those of its vendor kernels after them."""
    schema_args = op.schema.split("(", 1)[1].rsplit(") ->", 1)[0]
    extra = []
    dtype_args = [a.split()[1].split("=")[0] for a in schema_args.split(", ") if a.startswith("ScalarType?")]
    for name in dtype_args:
        extra.append(Err("RuntimeError", f"{op.name}: {name} must be a valid dtype, but got <value>",
                         f"{name} holds an integer that names no torch dtype (checked first)"))
    if "Tensor" in schema_args:
        extra.append(Err("RuntimeError", f"{op.name}: expected all tensors on <device>, but <argument> is on "
                         "<other device>", "a tensor argument is on the host or on another npu device than the "
                         "call's (nothing is allocated or launched)"))
    return op._replace(errors=tuple(extra) + op.errors + _vendor_errors(*VENDOR_PAIRS[op.name]))


OPERATORS = tuple(_with_call_errors(op) for op in OPERATORS)
BY_NAME = {op.name: op for op in OPERATORS}


# ---------------------------------------------------------------------------
# Cross-operator tables (Markdown only).
# ---------------------------------------------------------------------------
GENERAL = """\
All operators take their tensors on the `npu` device and run on the device of
those tensors: the first tensor argument on the accelerator decides (with none,
the current device), that device is made current for the call (outputs,
workspace and launch use it and its current stream) and the caller's current
device is restored afterwards. A tensor argument on another device or on the
host is refused before anything is allocated:
`mul_add: expected all tensors on npu:0, but b is on cpu`. Operators return
their outputs as soon as the kernel is queued; a kernel that fails on the device reports its error
at the next synchronising operation (a copy to the host, `.item()`, a
synchronize). Every check below raises `RuntimeError` with the exact message shown
(the framework appends the reporting function and source location), except where
another type is named. "Checked by the library" means the library validates the
argument or reads it to shape the outputs; "passed to the vendor kernel as is"
means the library hands it over unchanged, so a wrong value is the kernel's to
reject (through `call <kernel> failed, detail:...`) or, on a real device, to
misread: accepted is not the same as valid. Mismatched head counts, mask shapes,
mixed dtypes and unknown integer settings of attention operators all pass the
library. Shapes use B batch, N heads, S sequence, D head size, H hidden (N x D),
T tokens of a packed variable-length batch. An output that is too large for the
device raises `torch.OutOfMemoryError` (`npu out of memory: ...`). Any tensor
whose dtype has no vendor code (complex, for example) fails when it is handed
to the kernel with `<dtype> has not been supported` (`ComplexHalf has not been
supported`)."""

LAYOUTS = (
    ("la", "any 4-D; 'BNSD' by default (input_layout not checked)", "[B, N, S] + query's shape"),
    ("la_preprocess", "[B, S, N, D]", "[B, N, S', D], S' padded to align_len, float16"),
    ("norm_rope_concat", "[B, S, N, D] (+ encoder [B, E, N, D])", "[B, N, E + S, D]; reduced [B, S, N, 1]"),
    ("rainfusionattention", "'TND' or 'BNSD' (q and kv may differ)", "query's shape; second [q0, q1, q2]"),
    ("block_sparse_attention", "'TND' or 'BNSD' (equal)", "query's shape; LSE [T, N, 1] / [B, N, S, 1]"),
    ("eagle_quant_block_sparse_attention", "'TND' or 'BNSD' (equal)", "query's shape; LSE as above"),
    ("sparse_block_estimate", "'BNSD', 'BSND', 'BSH'", "[B, N, blocks, aligned], [B, N, blocks]"),
    ("ada_block_sparse_attention", "anything but 'TND' (passed as text)", "query's shape"),
    ("fused_infer_attention_score_v2", "14 layouts, 'BSH' by default", "by output layout (table below)"),
    ("quant_flash_attn", "layout_q 'BSND' (default), 'TND', else BNSD", "layout_out 'BSND' (default), 'TND', "
     "'BNSD'"),
    ("mul_add", "[B, S, H], c [B, 1, H]", "[B, S, H]"),
    ("adaln / adaln_v2", "x any rank / [B, S, H]", "x's shape; reduced [B, S, 1]"),
    ("layernorm", "any rank", "input's shape; reduced leading sizes + 1s"),
)

OUTPUT_ORDER = (
    ("la", "(per-row [B, N, S] float32, attention output float32): the per-row output comes FIRST"),
    ("block_sparse_attention, eagle_quant_block_sparse_attention, quant_flash_attn, "
     "fused_infer_attention_score_v2", "(attention output, LSE)"),
    ("rainfusionattention", "(attention output, second output [q0, q1, q2])"),
    ("sparse_block_estimate", "(int8 block mask, int32 count table)"),
    ("la_preprocess", "(query, key, value)"),
    ("adaln_v2, layernorm", "(out, first reduced, second reduced)"),
    ("norm_rope_concat", "(query, key, value, main-query reduced x2, main-key reduced x2, encoder-query reduced "
     "x2, encoder-key reduced x2); without an encoder stream outputs 8 to 11 are [1]"),
)

INTEGER_SETTINGS = (
    ("norm_rope_concat", "norm_type, norm_added_type, rope_type, concat_order"),
    ("layernorm", "impl_mode"),
    ("rainfusionattention", "mask_type, inner_precise, block_size"),
    ("block_sparse_attention, eagle_quant_block_sparse_attention", "inner_precise, softmax_lse_flag (nonzero "
     "also hands the LSE over)"),
    ("ada_block_sparse_attention", "inner_precise"),
    ("fused_infer_attention_score_v2", "sparse_mode, inner_precise, block_size, query_quant_mode, "
     "key_quant_mode, value_quant_mode"),
    ("quant_flash_attn", "q/k/v_quant_mode, quant_block_size_qs/ks/vs, mask_mode, win_left, win_right, "
     "softmax_precision"),
)

DEFAULTS_THAT_BITE = (
    ("la", "head_num=2, next_tokens=1, scale_value=1.0"),
    ("fused_infer_attention_score_v2", "num_query_heads=1, input_layout='BSH', softmax_scale=1.0, "
     "return_softmax_lse=False (LSE is [0])"),
    ("quant_flash_attn", "softmax_scale=1.0, return_softmax_lse=0 (LSE is [0]), layouts 'BSND'"),
    ("block_sparse_attention, eagle_quant_block_sparse_attention", "softmax_lse_flag=0 (the LSE returned is "
     "never written), num_key_value_heads=1, scale_value=1.0"),
    ("sparse_block_estimate, ada_block_sparse_attention", "num_heads=1, num_key_value_heads=1, "
     "scale_value=1, causal=True"),
    ("ada_block_sparse_attention", "pre_tokens=214748647 (nine digits), next_tokens=0"),
    ("rainfusionattention", "q_input_layout='TND', kv_input_layout='TND', head_num=1, scale=1.0"),
    ("la_preprocess", "align_len=256 (sequences padded to 256; la then attends to the padding keys too)"),
)

DTYPE_CODES = (
    ("290", "float8 key/value data (qeltrix.kvfloat8)", "q_dtype, k_dtype, v_dtype of quant_flash_attn; the "
     "*_dtype codes of fused_infer_attention_score_v2"),
    ("293", "float8_e8m0fnu scales (qeltrix.float8_e8m0fnu)", "q/k/v_descale_dtype of quant_flash_attn; the "
     "dequant_scale_*_dtype codes of fused_infer_attention_score_v2"),
    ("296", "float4_e2m1fn_x2: two 4-bit values per byte (qeltrix.float4_e2m1fn_x2); the kernel sees sizes "
     "and strides counted in 4-bit values", "as 290; with quant_flash_attn's q_dtype it doubles the output's "
     "head size"),
)

DTYPE_CODES_NOTE = """\
A code only affects a `torch.uint8` tensor; on other tensors it is ignored.
`fused_infer_attention_score_v2` leaves a uint8 tensor with any other code, or
none, as uint8; `quant_flash_attn` requires a code for each uint8 tensor.
`quant_flash_attn_metadata` passes its `q_dtype`, `k_dtype`, `v_dtype` to the
kernel as plain integers. The declared dtypes of
`eagle_quant_block_sparse_attention` (`query_dtype`, ..., `output_dtype`) are
`torch.dtype` values, not codes."""

LAYOUT_TABLE_FIA = (
    ("BSH", "BSH", "BSH", 3), ("BSND", "BSND", "BSND", 4), ("BNSD", "BNSD", "BNSD", 4),
    ("TND", "TND", "TND", 3), ("NTD", "NTD", "NTD", 3), ("BNSD_BSND", "BNSD", "BSND", 4),
    ("BSH_BNSD", "BSH", "BNSD", 3), ("BSND_BNSD", "BSND", "BNSD", 4), ("NTD_TND", "NTD", "TND", 3),
    ("BSH_NBSD", "BSH", "NBSD", 3), ("BSND_NBSD", "BSND", "NBSD", 4), ("BNSD_NBSD", "BNSD", "NBSD", 4),
    ("TND_NTD", "TND", "NTD", 3), ("NSD", "NSD", "NSD", 3),
)


# ---------------------------------------------------------------------------
# Rendering
# ---------------------------------------------------------------------------
def _schema_defaults(schema: str):
    """{argument name: Python default} and the names of the keyword-only
    arguments, read from the schema text."""
    import torch
    parsed = torch._C.parse_schema(schema)
    defaults, kwonly = {}, set()
    for a in parsed.arguments:
        if a.has_default_value():
            defaults[a.name] = a.default_value
        if a.kwarg_only:
            kwonly.add(a.name)
    return parsed, defaults, kwonly


def _fmt_default(value):
    if isinstance(value, str):
        return repr(value)
    if isinstance(value, list):
        return "[" + ", ".join(str(v) for v in value) + "]"
    return repr(value)


_PY_TYPES = {"Tensor": "torch.Tensor", "int": "int", "float": "float", "bool": "bool", "str": "str",
             "List[int]": "Sequence[int]", "ScalarType": "torch.dtype"}


def python_type(arg) -> str:
    """The Python annotation of a parsed schema argument."""
    t = str(arg.real_type)
    if t.startswith("Optional[") and t.endswith("]"):
        return f"Optional[{_PY_TYPES[t[9:-1]]}]"
    return _PY_TYPES[t]


def signature(schema):
    """The inspect.Signature of an operator, from the operator's schema: the
    schema's names, order, keyword-only markers and defaults, with the
    annotations python_type gives (integer-list defaults as tuples)."""
    import inspect
    import typing
    import torch
    space = {"torch": torch, "Optional": typing.Optional, "Sequence": typing.Sequence}
    params = []
    for a in schema.arguments:
        kind = inspect.Parameter.KEYWORD_ONLY if a.kwarg_only else inspect.Parameter.POSITIONAL_OR_KEYWORD
        default = inspect.Parameter.empty
        if a.has_default_value():
            default = a.default_value
            if isinstance(default, list):
                default = tuple(default)
            elif str(a.type) == "float" and isinstance(default, int):
                default = float(default)
        params.append(inspect.Parameter(a.name, kind, default=default,
                                        annotation=eval(python_type(a), space)))  # noqa: S307 (our own table)
    n = len(schema.returns)
    returns = torch.Tensor if n == 1 else typing.Tuple[tuple([torch.Tensor] * n)]
    return inspect.Signature(params, return_annotation=returns)


def _type_text(arg) -> str:
    return python_type(arg).replace("torch.Tensor", "Tensor")


def _wrap(text: str, indent: str, width: int = 100):
    import textwrap
    return textwrap.fill(text, width=width, initial_indent=indent, subsequent_indent=indent,
                         break_long_words=False, break_on_hyphens=False)


def _arg_detail(arg: Arg, default) -> str:
    parts = [arg.meaning]
    if arg.shape:
        parts.append(f"Shape: {arg.shape}.")
    if arg.dtype:
        parts.append(f"Dtype: {arg.dtype}.")
    if arg.values:
        parts.append(f"Accepted: {arg.values}.")
    if default is not _NO_DEFAULT:
        parts.append(f"Default: {_fmt_default(default)}.")
    parts.append(f"({arg.status[0].upper() + arg.status[1:]}.)")
    return " ".join(parts)


_NO_DEFAULT = object()


def docstring(name: str) -> str:
    """The docstring of operator `name` in zeb_ops."""
    op = BY_NAME[name]
    parsed, defaults, _ = _schema_defaults(op.schema)
    types = {a.name: a for a in parsed.arguments}
    lines = [_wrap(op.summary, ""), "", "Args:"]
    for arg in op.args:
        lines.append(f"    {arg.name} ({_type_text(types[arg.name])}):")
        lines.append(_wrap(_arg_detail(arg, defaults.get(arg.name, _NO_DEFAULT)), "        "))
    lines += ["", "Returns:"]
    for i, out in enumerate(op.outputs):
        lines.append(_wrap(f"{i}: {out.name}: {out.shape}; {out.dtype}; on {out.device}. {out.meaning[0].upper()}"
                           f"{out.meaning[1:]}.", "    "))
    lines += ["", "Raises:"]
    for err in op.errors:
        lines.append(_wrap(f"{err.kind}: \"{err.message}\" when {err.when}.", "    "))
    for note in op.notes:
        lines += ["", _wrap(note, "")]
    lines += ["", f"Vendor kernel: {op.vendor}. Full reference: docs/operators.md#{op.name}."]
    return "\n".join(lines)


def _md_cell(text) -> str:
    return str(text).replace("|", "\\|").replace("\n", " ")


def _md_table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        out.append("| " + " | ".join(_md_cell(c) for c in r) + " |")
    return out


def markdown() -> str:
    """docs/operators.md."""
    lines = ["# Operator reference", "",
             "Generated from `python/zeb_ops/_reference.py` by `scripts/gen_operator_docs.py`; the docstrings "
             "of the `zeb_ops` functions come from the same table (`help(zeb_ops.mul_add)`). Do not edit by "
             "hand.", "", GENERAL, "", "Operators: " + ", ".join(f"[`{op.name}`](#{op.name})"
                                                                  for op in OPERATORS) + ".", "",
             "## Across operators", "", "### Layouts in and out", ""]
    lines += _md_table(("Operator", "Inputs", "Outputs"), LAYOUTS)
    lines += ["", "### Output order", ""]
    lines += _md_table(("Operator", "Returns"), OUTPUT_ORDER)
    lines += ["", "### Integer settings", "",
              "Every one is passed to the vendor kernel as is: the library checks none of them, and which values "
              "they take and what they select is the kernel's.", ""]
    lines += _md_table(("Operator", "Settings"), INTEGER_SETTINGS)
    lines += ["", "### Defaults that bite", ""]
    lines += _md_table(("Operator", "Defaults"), DEFAULTS_THAT_BITE)
    lines += ["", "### Data type request codes", ""]
    lines += _md_table(("Code", "Data", "Arguments"), DTYPE_CODES)
    lines += ["", DTYPE_CODES_NOTE, "", "### Layouts of fused_infer_attention_score_v2", ""]
    lines += _md_table(("input_layout", "query read as", "output written as", "query rank"), LAYOUT_TABLE_FIA)
    for op in OPERATORS:
        parsed, defaults, kwonly = _schema_defaults(op.schema)
        types = {a.name: a for a in parsed.arguments}
        lines += ["", f"## {op.name}", "", f"`{op.schema}`", "", op.summary, "",
                  f"Vendor kernel: `{op.vendor}`.", "", "**Arguments**", ""]
        rows = []
        for arg in op.args:
            d = defaults.get(arg.name, _NO_DEFAULT)
            rows.append((f"`{arg.name}`" + (" (keyword-only)" if arg.name in kwonly else ""),
                         _type_text(types[arg.name]), "—" if d is _NO_DEFAULT else f"`{_fmt_default(d)}`",
                         arg.meaning, arg.shape or "—", arg.dtype or "—", arg.values or "—", arg.status))
        lines += _md_table(("Argument", "Type", "Default", "Meaning", "Shape", "Dtype", "Accepted", "Library"),
                           rows)
        lines += ["", "**Outputs**", ""]
        lines += _md_table(("#", "Output", "Shape", "Dtype", "Device", "Meaning"),
                           [(i, o.name, o.shape, o.dtype, o.device, o.meaning) for i, o in enumerate(op.outputs)])
        lines += ["", "**Errors**", ""]
        lines += _md_table(("Type", "Message", "When"), [(e.kind, f"`{e.message}`", e.when) for e in op.errors])
        for note in op.notes:
            lines += ["", note]
    return "\n".join(lines) + "\n"
