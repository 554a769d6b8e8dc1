"""The `sorvilsd` namespace after loading: its schemas and bindings, as the
operator declarations (csrc/plugin/operators.toml) state them, and the files
generated from those declarations."""
import importlib.util
import re

import pytest
import torch

import catalogue
import support


def _generator():
    module_spec = importlib.util.spec_from_file_location("gen_operators", support.ROOT / "scripts" / "gen_operators.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


GENERATOR = _generator()
DECLARED = {op.name: op for op in GENERATOR.load()[0]}

# The sixteen schemas exactly as they are registered, frozen: a declaration
# that changes one of them fails here, so the change is never an accident.
FROZEN_SCHEMAS = {
    "la": "la(Tensor query, Tensor key, Tensor value, Tensor? atten_mask=None, Tensor? alibi_mask=None, Tensor? drop_mask=None, float scale_value=1.0, int head_num=2, str input_layout='BNSD', float keep_prob=1.0, int pre_tokens=2147483647, int next_tokens=1, bool is_highPrecision=True) -> (Tensor, Tensor)",
    "adaln": "adaln(Tensor x, Tensor scale, Tensor shift, Tensor? weight=None, Tensor? bias=None, float? epsilon=1e-5) -> Tensor",
    "adaln_v2": "adaln_v2(Tensor x, Tensor scale, Tensor shift, Tensor? weight=None, Tensor? bias=None, float? epsilon=1e-5) -> (Tensor, Tensor, Tensor)",
    "la_preprocess": "la_preprocess(Tensor query, Tensor key, Tensor value, int align_len=256) -> (Tensor, Tensor, Tensor)",
    "rainfusionattention": "rainfusionattention(Tensor query, Tensor key, Tensor value, Tensor select_idx, Tensor select_num_idx, int[] blockshape, Tensor? attn_mask=None, int[]? actual_seq_qlen=None, int[]? actual_seq_kvlen=None, Tensor? block_table=None, str q_input_layout='TND', str kv_input_layout='TND', int head_num=1, int mask_type=0, float scale=1.0, int inner_precise=1, int block_size=0) -> (Tensor, Tensor)",
    "ada_block_sparse_attention": "ada_block_sparse_attention(Tensor query, Tensor key, Tensor value, Tensor sparse_mask, Tensor sparse_count_table, str input_layout='BNSD', int sparse_size=128, int num_heads=1, int num_key_value_heads=1, float scale_value=1, bool causal=True, int inner_precise=1, int pre_tokens=214748647, int next_tokens=0, int[]? actual_seq_lengths=None, int[]? actual_seq_lengths_kv=None) -> Tensor",
    "sparse_block_estimate": "sparse_block_estimate(Tensor query, Tensor key, int[]? actual_seq_lengths=None, int[]? actual_seq_lengths_kv=None, str input_layout='BNSD', int stride=8, int sparse_size=128, int num_heads=1, int num_key_value_heads=1, float scale_value=1, float threshold=1, bool causal=True, bool keep_sink=True, bool keep_recent=True, float row_sparse=1) -> (Tensor, Tensor)",
    "layernorm": "layernorm(Tensor input, int[] normalized_shape, Tensor? weight=None, Tensor? bias=None, float eps=1e-05, int impl_mode=0) -> (Tensor, Tensor, Tensor)",
    "block_sparse_attention": "block_sparse_attention(Tensor query, Tensor key, Tensor value, Tensor? block_sparse_mask=None, int[] block_shape=[128,128], str q_input_layout='BNSD', str kv_input_layout='BNSD', int num_key_value_heads=1, float scale_value=1.0, int inner_precise=0, int[]? actual_seq_lengths=None, int[]? actual_seq_lengths_kv=None, int softmax_lse_flag=0, Tensor? q_dequant_scale=None, Tensor? k_dequant_scale=None, Tensor? v_dequant_scale=None) -> (Tensor, Tensor)",
    "eagle_quant_block_sparse_attention": "eagle_quant_block_sparse_attention(Tensor query, Tensor key, Tensor value, Tensor? block_sparse_mask=None, int[] block_shape=[128,128], str q_input_layout='BNSD', str kv_input_layout='BNSD', int num_key_value_heads=1, float scale_value=1.0, int inner_precise=0, int[]? actual_seq_lengths=None, int[]? actual_seq_lengths_kv=None, int softmax_lse_flag=0, Tensor? query_scale=None, Tensor? key_scale=None, Tensor? value_scale=None, ScalarType? query_dtype=None, ScalarType? key_dtype=None, ScalarType? value_dtype=None, ScalarType? output_dtype=None) -> (Tensor, Tensor)",
    "quant_flash_attn": "quant_flash_attn(Tensor query, Tensor key, Tensor value, Tensor q_descale, Tensor k_descale, Tensor v_descale, int q_quant_mode, int k_quant_mode, int v_quant_mode, Tensor? block_table=None, Tensor? cu_seqlens_q=None, Tensor? cu_seqlens_kv=None, Tensor? seqused_q=None, Tensor? seqused_kv=None, Tensor? sinks=None, Tensor? attn_mask=None, Tensor? metadata=None, int? q_dtype=None, int? k_dtype=None, int? v_dtype=None, int? q_descale_dtype=None, int? k_descale_dtype=None, int? v_descale_dtype=None, int quant_block_size_qs=128, int quant_block_size_ks=256, int quant_block_size_vs=256, float softmax_scale=1.0, int mask_mode=1, int win_left=-1, int win_right=-1, int max_seqlen_q=-1, int max_seqlen_kv=-1, str layout_q='BSND', str layout_kv='BSND', str layout_out='BSND', int softmax_precision=0, int return_softmax_lse=0) -> (Tensor, Tensor)",
    "quant_flash_attn_metadata": "quant_flash_attn_metadata(int num_heads_q, int num_heads_kv, int head_dim, int q_quant_mode, int k_quant_mode, int v_quant_mode, *, Tensor? cu_seqlens_q=None, Tensor? cu_seqlens_kv=None, Tensor? seqused_q=None, Tensor? seqused_kv=None, int? batch_size=None, int? max_seqlen_q=None, int? max_seqlen_kv=None, int? q_dtype=None, int? k_dtype=None, int? v_dtype=None, int? mask_mode=None, int? win_left=None, int? win_right=None, str? layout_q=None, str? layout_kv=None, str? layout_out=None) -> Tensor",
    "fused_infer_attention_score_v2": "fused_infer_attention_score_v2(Tensor query, Tensor key, Tensor value, *, Tensor? query_rope=None, Tensor? key_rope=None, Tensor? pse_shift=None, Tensor? atten_mask=None, int[]? actual_seq_qlen=None, int[]? actual_seq_kvlen=None, Tensor? block_table=None, Tensor? dequant_scale1=None, Tensor? quant_scale1=None, Tensor? dequant_scale2=None, Tensor? dequant_scale_query=None, Tensor? dequant_scale_key=None, Tensor? dequant_offset_key=None, Tensor? dequant_scale_value=None, Tensor? dequant_offset_value=None, Tensor? dequant_scale_key_rope=None, Tensor? quant_scale_out=None, Tensor? quant_offset_out=None, Tensor? learnable_sink=None, int num_query_heads=1, int num_key_value_heads=0, float softmax_scale=1.0, int pre_tokens=2147483647, int next_tokens=2147483647, str input_layout='BSH', int sparse_mode=0, int block_size=0, int query_quant_mode=0, int key_quant_mode=0, int value_quant_mode=0, int inner_precise=0, bool return_softmax_lse=False, int? query_dtype=None, int? key_dtype=None, int? value_dtype=None, int? query_rope_dtype=None, int? key_rope_dtype=None, int? key_shared_prefix_dtype=None, int? value_shared_prefix_dtype=None, int? dequant_scale_query_dtype=None, int? dequant_scale_key_dtype=None, int? dequant_scale_value_dtype=None, int? dequant_scale_key_rope_dtype=None, ScalarType? out_dtype=None) -> (Tensor, Tensor)",
    "mul_add": "mul_add(Tensor a, Tensor b, Tensor c) -> Tensor",
    "norm_rope_concat": "norm_rope_concat(Tensor query, Tensor key, Tensor value, Tensor? encoder_query=None, Tensor? encoder_key=None, Tensor? encoder_value=None, Tensor? norm_query_weight=None, Tensor? norm_query_bias=None, Tensor? norm_key_weight=None, Tensor? norm_key_bias=None, Tensor? norm_added_query_weight=None, Tensor? norm_added_query_bias=None, Tensor? norm_added_key_weight=None, Tensor? norm_added_key_bias=None, Tensor? rope_sin=None, Tensor? rope_cos=None, int norm_type=0, int norm_added_type=0, int rope_type=0, int concat_order=0, float eps=1e-5, bool is_training=False) -> (Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor)",
    "frequency_regulator": "frequency_regulator(int freq) -> Tensor",
}

# Dispatch keys every operator is bound under, as the dispatcher reports
# them: the device kernel, the Meta kernel of fake tensors and the autograd
# kernel that names the operator in its backward error; then its own.
KERNELS = {"PrivateUse1", "Meta", "Autograd"}
BINDINGS = {name: KERNELS | set(op.keys) for name, op in DECLARED.items()}


def sorvil_op_names():
    return sorted(n for n in torch._C._dispatch_get_all_op_names() if n.startswith("sorvilsd::"))


def registered_keys(op):
    dump = torch._C._dispatch_dump(f"sorvilsd::{op}")
    keys = {m.group(1) for m in re.finditer(r"^(\w+)(?:\[alias\])?: registered at", dump, re.M)}
    return keys - {"debug"}  # the operator's own definition line


def test_exactly_the_declared_operators(lib):
    assert sorvil_op_names() == sorted(f"sorvilsd::{name}" for name in DECLARED)


@pytest.mark.parametrize("name", sorted(FROZEN_SCHEMAS))
def test_declared_schema_is_the_frozen_one(name):
    assert name in DECLARED, f"{name} is no longer declared"
    assert DECLARED[name].schema == FROZEN_SCHEMAS[name]


@pytest.mark.parametrize("name", sorted(DECLARED))
def test_schema(lib, name):
    expected = torch._C.parse_schema(f"sorvilsd::{DECLARED[name].schema}")
    registered = getattr(torch.ops.sorvilsd, name).default._schema
    assert str(registered) == str(expected)


@pytest.mark.parametrize("name", sorted(DECLARED))
def test_tagged_pt2_compliant(lib, name):
    assert getattr(torch.ops.sorvilsd, name).default.tags == [torch.Tag.pt2_compliant_tag]


def test_defaults_are_exact(lib):
    # The nine-digit default of ada_block_sparse_attention is not la's.
    ada = {a.name: a.default_value for a in torch.ops.sorvilsd.ada_block_sparse_attention.default._schema.arguments}
    assert ada["pre_tokens"] == 214748647
    la = {a.name: a.default_value for a in torch.ops.sorvilsd.la.default._schema.arguments}
    assert la["pre_tokens"] == 2147483647
    adaln = {a.name: a.default_value for a in torch.ops.sorvilsd.adaln.default._schema.arguments}
    assert adaln["epsilon"] == 1e-5
    meta = torch.ops.sorvilsd.quant_flash_attn_metadata.default._schema.arguments
    assert [a.kwarg_only for a in meta[:7]] == [False] * 6 + [True]


@pytest.mark.parametrize("name", sorted(DECLARED))
def test_bindings(lib, name):
    assert registered_keys(name) == BINDINGS[name]


def test_catalogue_calls_every_operator():
    # The concurrency, lifetime and vendor-fault tests reach each operator
    # only through the catalogue; one left out there would go untested.
    assert sorted(case.op for case in catalogue.CASES) == sorted(DECLARED)


def test_second_copy_of_the_definition_block_fails_to_load(tmp_path):
    copy = tmp_path / "libZEBExtensionOPS_copy.so"
    copy.write_bytes(support.LIBRARY.read_bytes())
    result = support.run_python(f"""
        import torch, support
        support.load_library()
        torch.ops.load_library({str(copy)!r})
        print("loaded twice")
    """)
    assert result.returncode != 0
    assert "loaded twice" not in result.stdout
    assert "Only a single TORCH_LIBRARY can be used to register the namespace sorvilsd" in result.stderr


def test_generated_files_follow_the_declarations():
    stale = [str(path.relative_to(support.ROOT)) for path in GENERATOR.stale()]
    assert stale == [], "run scripts/gen_operators.py"
