"""zeb_ops.diffusers against real diffusers code: tiny Flux, SD3, PixArt and
Wan (video, 3-D patch embedding) transformers with random weights, whole on
the npu after one apply() call, against the unmodified model on the CPU;
the operators really called; the applied models compiled into one graph
and exported; what apply() refuses.

Compiling and exporting are slow: each model is compiled and exported once
(module fixtures) and run in both queue modes."""
import copy
import sys

import pytest
import torch
from torch._dynamo.testing import CompileCounterWithBackend

import support

sys.path.insert(0, str(support.ROOT / "python"))

NPU = "npu"
B = 2
FIA = "krinnEagleFusedInferAttentionScoreV5"
LA = "krinnLaserAttention"
LAYERNORM = "krinnLayerNormWithImplMode"


@pytest.fixture(scope="module")
def zd(lib):
    import zeb_ops.diffusers
    return zeb_ops.diffusers


pytestmark = pytest.mark.usefixtures("one_cpu_thread")


def data(*shape):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(sum(shape)))


def flux():
    from diffusers import FluxTransformer2DModel
    model = FluxTransformer2DModel(patch_size=1, in_channels=4, num_layers=1, num_single_layers=1,
                                   attention_head_dim=16, num_attention_heads=2, joint_attention_dim=32,
                                   pooled_projection_dim=32, axes_dims_rope=(4, 4, 8))
    inputs = dict(hidden_states=data(B, 16, 4), encoder_hidden_states=data(B, 6, 32), pooled_projections=data(B, 32),
                  timestep=torch.tensor([0.5, 0.2]), img_ids=data(16, 3), txt_ids=torch.zeros(6, 3))
    return model, inputs


def sd3():
    from diffusers import SD3Transformer2DModel
    # SD3.5's q/k RMS norms, and a second (self-)attention in the first block.
    model = SD3Transformer2DModel(sample_size=8, patch_size=2, in_channels=4, num_layers=2, attention_head_dim=8,
                                  num_attention_heads=2, joint_attention_dim=16, caption_projection_dim=16,
                                  pooled_projection_dim=16, out_channels=4, pos_embed_max_size=16,
                                  qk_norm="rms_norm", dual_attention_layers=(0,))
    inputs = dict(hidden_states=data(B, 4, 8, 8), encoder_hidden_states=data(B, 5, 16), pooled_projections=data(B, 16),
                  timestep=torch.tensor([3, 7]))
    return model, inputs


def pixart():
    from diffusers import PixArtTransformer2DModel
    model = PixArtTransformer2DModel(num_attention_heads=2, attention_head_dim=8, in_channels=4, out_channels=8,
                                     num_layers=1, cross_attention_dim=16, sample_size=8, patch_size=2,
                                     caption_channels=12)
    inputs = dict(hidden_states=data(B, 4, 8, 8), encoder_hidden_states=data(B, 5, 12), timestep=torch.tensor([3, 7]),
                  added_cond_kwargs={"resolution": None, "aspect_ratio": None})
    return model, inputs


def wan():
    from diffusers import WanTransformer3DModel
    model = WanTransformer3DModel(patch_size=(1, 2, 2), num_attention_heads=2, attention_head_dim=12, in_channels=4,
                                  out_channels=4, text_dim=16, freq_dim=16, ffn_dim=32, num_layers=1,
                                  rope_max_seq_len=32)
    inputs = dict(hidden_states=data(B, 4, 2, 8, 8), timestep=torch.tensor([3, 7]),
                  encoder_hidden_states=data(B, 5, 16))
    return model, inputs


MODELS = {"flux": flux, "sd3": sd3, "pixart": pixart, "wan": wan}


def moved(inputs, device=NPU, dtype=None):
    if isinstance(inputs, dict):
        return {name: moved(value, device, dtype) for name, value in inputs.items()}
    if isinstance(inputs, torch.Tensor):
        if dtype is not None and inputs.is_floating_point():
            inputs = inputs.to(dtype)
        return inputs.to(device)
    return inputs


def run(model, inputs):
    with torch.no_grad():
        return model(**inputs, return_dict=False)[0]


@pytest.fixture(scope="module")
def cpu_models():
    """Each model, unmodified, on the CPU, and its output there."""
    built = {}
    for name, make in MODELS.items():
        torch.manual_seed(0)
        model, inputs = make()
        model.eval()
        built[name] = (model, inputs, run(model, inputs))
    return built


def applied(zd, cpu_models, name, attention, dtype=torch.float32):
    model, inputs, _ = cpu_models[name]
    device_model = zd.apply(copy.deepcopy(model).to(dtype).to(NPU), attention=attention)
    return device_model, moved(inputs, dtype=dtype)


def attention_modules(model, zd):
    return [m for m in model.modules() if isinstance(getattr(m, "processor", None), zd._Processor)]


@pytest.mark.parametrize("attention", ["fused", "la"])
@pytest.mark.parametrize("name", list(MODELS))
def test_model_on_npu_equals_the_cpu(zd, cpu_models, calls, queue_mode, name, attention):
    model, inputs = applied(zd, cpu_models, name, attention)
    assert not any(type(m) is torch.nn.LayerNorm for m in model.modules())
    calls.clear()
    out = run(model, inputs)
    assert out.device.type == NPU
    torch.testing.assert_close(out.cpu(), cpu_models[name][2], rtol=1e-5, atol=1e-5)
    # Every attention module ran the operator (once per forward in these
    # models), and the layer norms ran layernorm.
    torch.ops.qeltrix.synchronize()
    op = FIA if attention == "fused" else LA
    assert len(calls.calls(kind="launch", op=op)) == len(attention_modules(model, zd)) > 0
    assert len(calls.calls(kind="launch", op=FIA if attention == "la" else LA)) == 0
    assert len(calls.calls(kind="launch", op=LAYERNORM)) >= 1


# Half precision: within two units in the last place of the CPU's own
# result in that dtype (the order of the sums differs).
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16], ids=str)
@pytest.mark.parametrize("name", list(MODELS))
def test_model_in_half_precision(zd, cpu_models, calls, name, dtype):
    model, inputs, _ = cpu_models[name]
    expected = run(copy.deepcopy(model).to(dtype), moved(inputs, "cpu", dtype)).float()
    for attention in ("fused", "la"):
        out = run(*applied(zd, cpu_models, name, attention, dtype))
        assert out.dtype == dtype
        tolerance = 2 * torch.finfo(dtype).eps * expected.abs().max().item()
        torch.testing.assert_close(out.cpu().float(), expected, rtol=0, atol=tolerance)


# Compiled and exported once per model; the attention choices alternate.
COMPILED = [("flux", "fused"), ("sd3", "la"), ("pixart", "fused"), ("wan", "la")]


@pytest.fixture(scope="module")
def compiled(zd, cpu_models):
    """Per model: the applied model's eager output, the compiled model (one
    graph: fullgraph=True) and its frame count, and the exported program
    after a save and a load."""
    torch._dynamo.reset()
    built = {}
    for name, attention in COMPILED:
        model, inputs = applied(zd, cpu_models, name, attention)
        eager = run(model, inputs).cpu()
        counter = CompileCounterWithBackend("aot_eager")
        function = torch.compile(model, backend=counter, fullgraph=True)
        exported = torch.export.export(model, (), dict(inputs, return_dict=False))
        built[name] = (inputs, eager, function, counter, exported)
    yield built
    torch._dynamo.reset()


@pytest.mark.parametrize("name,attention", COMPILED)
def test_compiled_in_one_graph(compiled, queue_mode, name, attention):
    inputs, eager, function, counter, _ = compiled[name]
    with torch.no_grad():
        out = function(**inputs, return_dict=False)[0]
    assert counter.frame_count == 1
    assert torch.equal(out.cpu(), eager)


@pytest.mark.parametrize("name,attention", COMPILED)
def test_exported_saved_and_loaded(compiled, queue_mode, tmp_path, name, attention):
    inputs, eager, _, _, exported = compiled[name]
    torch.export.save(exported, tmp_path / f"{name}.pt2")
    loaded = torch.export.load(tmp_path / f"{name}.pt2")
    with torch.no_grad():
        out = loaded.module()(**dict(inputs, return_dict=False))[0]
    assert torch.equal(out.cpu(), eager)


def test_apply_is_in_place_and_keeps_the_parameters(zd, cpu_models, calls):
    model, inputs, expected = cpu_models["flux"]
    device_model = copy.deepcopy(model).to(NPU)
    keys = list(device_model.state_dict())
    assert zd.apply(device_model, attention="fused") is device_model
    assert list(device_model.state_dict()) == keys
    # A second call changes the operator.
    zd.apply(device_model, attention="la")
    calls.clear()
    out = run(device_model, moved(inputs))
    torch.ops.qeltrix.synchronize()
    assert calls.calls(kind="launch", op=FIA) == [] and len(calls.calls(kind="launch", op=LA)) == 2
    torch.testing.assert_close(out.cpu(), expected, rtol=1e-5, atol=1e-5)


def test_a_block(zd, cpu_models):
    """A block alone (here Flux's double-stream block) is served too."""
    model, inputs, _ = cpu_models["flux"]
    block = copy.deepcopy(model.transformer_blocks[0])
    hidden, context, temb = data(B, 16, 32), data(B, 6, 32), data(B, 32)
    with torch.no_grad():
        expected = block(hidden, context, temb)
        device_block = zd.apply(copy.deepcopy(block).to(NPU), attention="fused")
        got = device_block(hidden.to(NPU), context.to(NPU), temb.to(NPU))
    for g, e in zip(got, expected):
        torch.testing.assert_close(g.cpu(), e, rtol=1e-5, atol=1e-5)


def attention_block(**kwargs):
    from diffusers.models.attention_processor import Attention
    return Attention(**kwargs)


def wan_attention(**kwargs):
    from diffusers.models.transformers.transformer_wan import WanAttention, WanAttnProcessor
    return WanAttention(processor=WanAttnProcessor(), **kwargs)


# Attention modules alone, for what the models above do not reach: UNet and
# VAE attention over [B, C, H, W] with a group norm, a spatial norm and a
# residual; q/k norms and cross-attention with a layer norm of the context;
# AttnProcessor's own scale; Wan's image-to-video cross-attention (its
# context: image tokens, then the last 512 text tokens).
BLOCKS = {
    "4-D input, group norm, residual": (
        lambda: attention_block(query_dim=32, heads=2, dim_head=16, norm_num_groups=4, residual_connection=True,
                                rescale_output_factor=2.0, bias=True),
        lambda: (data(B, 32, 4, 4),), {}),
    "spatial norm": (
        lambda: attention_block(query_dim=32, heads=1, dim_head=32, spatial_norm_dim=8),
        lambda: (data(B, 32, 4, 4),), dict(temb=data(B, 8, 2, 2))),
    "q/k norms, cross-attention, context norm": (
        lambda: attention_block(query_dim=16, cross_attention_dim=12, heads=2, dim_head=8, qk_norm="layer_norm",
                                cross_attention_norm="layer_norm"),
        lambda: (data(B, 6, 16), data(B, 5, 12)), {}),
    "AttnProcessor, scale 1": (
        lambda: attention_block(query_dim=16, heads=2, dim_head=8, scale_qk=False),
        lambda: (data(B, 6, 16),), {}),
    "Wan image-to-video cross-attention": (
        lambda: wan_attention(dim=24, heads=2, dim_head=12, added_kv_proj_dim=24, cross_attention_dim_head=12),
        lambda: (data(B, 8, 24), data(B, 512 + 4, 24)), {}),
}


@pytest.mark.parametrize("attention", ["fused", "la"])
@pytest.mark.parametrize("name", list(BLOCKS))
def test_attention_blocks(zd, calls, name, attention):
    make, args, kwargs = BLOCKS[name]
    torch.manual_seed(0)
    block = make().eval()
    args = args()
    with torch.no_grad():
        expected = block(*args, **kwargs)
        device_block = zd.apply(copy.deepcopy(block).to(NPU), attention=attention)
        got = device_block(*(a.to(NPU) for a in args), **moved(kwargs))
    torch.ops.qeltrix.synchronize()
    assert len(calls.calls(kind="launch", op=FIA if attention == "fused" else LA)) >= 1
    torch.testing.assert_close(got.cpu(), expected, rtol=1e-5, atol=1e-5)


def unknown_processor_model():
    from diffusers.models.attention_processor import Attention, AttnAddedKVProcessor
    model = torch.nn.Sequential(Attention(16, heads=2, dim_head=8, added_kv_proj_dim=16,
                                          processor=AttnAddedKVProcessor()), torch.nn.LayerNorm(16))
    return model.to(NPU)


# What apply() refuses, changing nothing.
REFUSED = [
    pytest.param(lambda: pixart()[0], "fused",
                 "zeb_ops.diffusers.apply: the model must be on the npu device (model.to('npu')), but parameter "
                 "scale_shift_table is on cpu", id="model on the cpu"),
    pytest.param(lambda: pixart()[0].to(NPU), "sdpa",
                 "zeb_ops.diffusers.apply: attention must be one of ('fused', 'la'), got 'sdpa'", id="attention"),
    pytest.param(unknown_processor_model, "fused",
                 "zeb_ops.diffusers.apply: no processor for the attention of 0 (AttnAddedKVProcessor); served: "
                 "AttnProcessor, AttnProcessor2_0, FluxAttnProcessor, JointAttnProcessor2_0, WanAttnProcessor",
                 id="unknown processor"),
]


@pytest.mark.parametrize("make,attention,message", REFUSED)
def test_apply_refuses(zd, make, attention, message):
    model = make()
    before = [type(m.processor) for m in model.modules() if hasattr(m, "processor")]
    norms = [m for m in model.modules() if type(m) is torch.nn.LayerNorm]
    with pytest.raises(ValueError) as err:
        zd.apply(model, attention=attention)
    assert str(err.value) == message
    assert [type(m.processor) for m in model.modules() if hasattr(m, "processor")] == before
    assert [m for m in model.modules() if type(m) is torch.nn.LayerNorm] == norms


# What a served model refuses when it runs.
def test_refuses_an_attention_mask(zd, cpu_models, calls):
    model, inputs = applied(zd, cpu_models, "pixart", "fused")
    mask = torch.ones(B, 5).to(NPU)
    with pytest.raises(ValueError) as err:
        run(model, dict(inputs, encoder_attention_mask=mask))
    assert str(err.value) == ("zeb_ops.diffusers: transformer_blocks.0.attn2: cannot apply an attention mask (the "
                              "operators' mask conventions are the kernel's); call the model without one")
    assert len(calls.calls(kind="query", op=FIA)) == 1  # the self-attention before it, without a mask


@pytest.mark.parametrize("attention", ["fused", "la"])
def test_refuses_float64(zd, cpu_models, calls, attention):
    model, inputs = applied(zd, cpu_models, "pixart", attention, torch.float64)
    with pytest.raises(ValueError) as err:
        run(model, inputs)
    assert str(err.value) == ("zeb_ops.diffusers: transformer_blocks.0.attn1: attention takes float16, bfloat16 or "
                              "float32 query, key and value of one dtype, got torch.float64, torch.float64, "
                              "torch.float64")
    assert calls.calls(op=FIA) == calls.calls(op=LA) == []


def test_import_is_optional():
    """Importing zeb_ops does not import diffusers; zeb_ops.diffusers without
    diffusers names the extra that installs it."""
    result = support.run_python(f"""
        import sys
        sys.path.insert(0, {str(support.ROOT / "python")!r})
        import support
        support.load_library()
        import zeb_ops
        assert "diffusers" not in sys.modules
        sys.modules["diffusers"] = None  # as if it were not installed
        try:
            import zeb_ops.diffusers
        except ImportError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("zeb_ops.diffusers needs diffusers (tested with 0.43): "
                             "pip install 'zeb-ops[diffusers]'\n")
