"""A tiny diffusers Flux transformer (random weights) on the simulated npu
with one zeb_ops.diffusers.apply() call, against the same model on the CPU:
prints the largest difference and the host time per denoising step.

    .venv/bin/python examples/diffusers_model.py [--attention fused|la] [--steps N]
        # from a source checkout, after scripts/setup.sh
    python examples/diffusers_model.py
        # with zeb-ops[diffusers] installed

apply() gives every attention module a processor computing attention with
fused_infer_attention_score_v2 (or la) and every torch.nn.LayerNorm the
layernorm operator; the rest of the model (linear layers, activations, the
rotary embedding) runs on the npu through the CPU fallback of the simulated
device. The host time is the eager model's, each step waiting for its
result (a sampler needs it for the next step), printed next to the same
steps of the CPU model. Both run with --threads CPU threads (default 1: the
layers are small, and on a busy machine threads that wait for each other
cost more than they give).
"""
import argparse
import copy
import os
import sys
import time
from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]
if (_ROOT / "python" / "zeb_ops" / "__init__.py").is_file() and \
        (Path(os.environ.get("ZEB_BUILD_DIR", _ROOT / "build")) / "lib" / "libZEBExtensionOPS.so").is_file():
    sys.path.insert(0, str(_ROOT / "python"))  # a source checkout with its build; else the installed package

import torch  # noqa: E402
from diffusers import FluxTransformer2DModel  # noqa: E402

import zeb_ops  # noqa: E402
import zeb_ops.diffusers  # noqa: E402

BATCH, IMAGE_TOKENS, TEXT_TOKENS = 1, 64, 16


def tiny_flux():
    """Two double-stream and two single-stream blocks, 4 heads of 32."""
    return FluxTransformer2DModel(patch_size=1, in_channels=16, num_layers=2, num_single_layers=2,
                                  attention_head_dim=32, num_attention_heads=4, joint_attention_dim=64,
                                  pooled_projection_dim=64, axes_dims_rope=(8, 12, 12)).eval()


def inputs(generator):
    side = int(IMAGE_TOKENS ** 0.5)
    rows, cols = torch.meshgrid(torch.arange(side), torch.arange(side), indexing="ij")
    image_ids = torch.stack([torch.zeros(IMAGE_TOKENS), rows.flatten(), cols.flatten()], dim=-1)
    return dict(hidden_states=torch.randn(BATCH, IMAGE_TOKENS, 16, generator=generator),
                encoder_hidden_states=torch.randn(BATCH, TEXT_TOKENS, 64, generator=generator),
                pooled_projections=torch.randn(BATCH, 64, generator=generator),
                timestep=torch.tensor([0.7]), img_ids=image_ids, txt_ids=torch.zeros(TEXT_TOKENS, 3))


def steps(model, example, count):
    """Seconds per denoising step: each step's result feeds the next, as a
    sampler's would, and is read on the host."""
    latents = example["hidden_states"]
    with torch.no_grad():
        began = time.perf_counter()
        for _ in range(count):
            velocity = model(**dict(example, hidden_states=latents), return_dict=False)[0]
            latents = latents - 0.1 * velocity
            latents.cpu()
    return (time.perf_counter() - began) / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--attention", choices=zeb_ops.diffusers.ATTENTION, default="fused")
    parser.add_argument("--steps", type=int, default=10)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    generator = torch.Generator().manual_seed(0)
    torch.manual_seed(0)

    cpu_model = tiny_flux()
    example = inputs(generator)
    with torch.no_grad():
        expected = cpu_model(**example, return_dict=False)[0]

    model = zeb_ops.diffusers.apply(copy.deepcopy(cpu_model).to("npu"), attention=args.attention)
    device_example = {name: value.to("npu") for name, value in example.items()}
    print(f"zeb_ops {zeb_ops.__version__} ({zeb_ops.library_path()}), attention={args.attention!r}")
    print(f"tiny Flux: {sum(p.numel() for p in model.parameters())} parameters, "
          f"{IMAGE_TOKENS} image + {TEXT_TOKENS} text tokens, batch {BATCH}")

    with torch.no_grad():
        out = model(**device_example, return_dict=False)[0]
        error = (out.cpu() - expected).abs().max().item()
        print(f"npu against cpu: max abs difference {error:.3g} (output max {expected.abs().max().item():.3g})")
    print(f"host time per step ({args.steps} steps, {torch.get_num_threads()} CPU thread(s)): "
          f"npu {steps(model, device_example, args.steps) * 1e3:.1f} ms, "
          f"cpu {steps(cpu_model, example, args.steps) * 1e3:.1f} ms")
    assert out.device.type == "npu" and error < 1e-4, f"npu and cpu differ by {error}"


if __name__ == "__main__":
    main()
