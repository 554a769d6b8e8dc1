"""diffusers models on the npu device with the library's operators.

    import zeb_ops.diffusers
    model = FluxTransformer2DModel(...).to("npu")
    zeb_ops.diffusers.apply(model, attention="fused")   # or attention="la"
    with torch.no_grad():
        sample = model(**inputs).sample

apply() gives every attention module of a diffusers model or block a
processor that computes its attention with fused_infer_attention_score_v2
("fused", in the BSND layout diffusers' projections give) or with la ("la",
on BNSD views, with the full token window), keeping everything else the
processor did as diffusers does it: projections, q/k norms, rotary
embeddings, the joint text + image sequence, output projections. It replaces
every torch.nn.LayerNorm (and diffusers' FP32LayerNorm) with a LayerNorm
computing layernorm. The model is changed in place and returned.

What it cannot serve it refuses, rather than computing something else: an
attention module whose processor it does not know (when apply() is called,
before anything is changed), an attention mask, a dtype other than float16,
bfloat16 or float32 (when the model runs).

diffusers is not a dependency of zeb-ops: `pip install 'zeb-ops[diffusers]'`
installs the versions this module is tested with (0.43). Importing zeb_ops
does not import this module.
"""
import torch

try:
    from diffusers.models.attention_processor import AttnProcessor, AttnProcessor2_0, JointAttnProcessor2_0
    from diffusers.models.embeddings import apply_rotary_emb
    from diffusers.models.normalization import FP32LayerNorm
    from diffusers.models.transformers import transformer_flux, transformer_wan
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("zeb_ops.diffusers needs diffusers (tested with 0.43): pip install 'zeb-ops[diffusers]'") \
        from error

from . import fused_infer_attention_score_v2, la, layernorm

__all__ = ["apply", "LayerNorm", "ATTENTION"]

ATTENTION = ("fused", "la")
DTYPES = (torch.float16, torch.bfloat16, torch.float32)
_WINDOW = 2147483647  # every key, before and after each query


def apply(model, attention="fused"):
    """Equips a diffusers model or block on the npu device, in place, with
    attention processors computing attention with the operator `attention`
    names ("fused": fused_infer_attention_score_v2, "la": la) and with
    LayerNorm (the layernorm operator) in place of every torch.nn.LayerNorm;
    returns the model.

    Raises ValueError, changing nothing, when `attention` is neither, when
    a parameter or buffer is not on the npu device, or when an attention
    module has a processor this module does not serve (its name and class
    are in the message)."""
    if attention not in ATTENTION:
        raise ValueError(f"zeb_ops.diffusers.apply: attention must be one of {ATTENTION}, got {attention!r}")
    for kind, tensors in (("parameter", model.named_parameters()), ("buffer", model.named_buffers())):
        for name, tensor in tensors:
            if tensor.device.type != "npu":
                raise ValueError(f"zeb_ops.diffusers.apply: the model must be on the npu device "
                                 f"(model.to('npu')), but {kind} {name} is on {tensor.device}")
    plan, unserved = [], []
    for name, module in model.named_modules():
        if not hasattr(module, "set_processor") or not hasattr(module, "processor"):
            continue
        processor = module.processor
        base = processor.base if isinstance(processor, _Processor) else type(processor)
        serve = _SERVED.get(base)
        if serve is None:
            unserved.append(f"{name or type(module).__name__} ({base.__name__})")
        else:
            plan.append((module, serve, base, name))
    if unserved:
        raise ValueError("zeb_ops.diffusers.apply: no processor for the attention of " + ", ".join(unserved)
                         + "; served: " + ", ".join(sorted(cls.__name__ for cls in _SERVED)))
    for module, serve, base, name in plan:
        module.set_processor(serve(attention, base, name or type(module).__name__))
    norms = [(parent, child_name, child) for parent in model.modules()
             for child_name, child in parent.named_children() if type(child) in (torch.nn.LayerNorm, FP32LayerNorm)]
    for parent, child_name, child in norms:
        setattr(parent, child_name, LayerNorm(child))
    return model


class LayerNorm(torch.nn.LayerNorm):
    """A torch.nn.LayerNorm (or diffusers' FP32LayerNorm, which normalizes in
    float32) computed by the layernorm operator, sharing the parameters of
    the module it is made from."""

    def __init__(self, norm):
        torch.nn.Module.__init__(self)
        self.normalized_shape = tuple(norm.normalized_shape)
        self.eps = norm.eps
        self.elementwise_affine = norm.elementwise_affine
        self.register_parameter("weight", norm.weight)
        self.register_parameter("bias", norm.bias)
        self.float32 = isinstance(norm, FP32LayerNorm)
        self.train(norm.training)

    def forward(self, x):
        weight, bias = self.weight, self.bias
        if self.float32:
            out = layernorm(x.float(), list(self.normalized_shape), None if weight is None else weight.float(),
                            None if bias is None else bias.float(), self.eps)[0]
            return out.to(x.dtype)
        return layernorm(x, list(self.normalized_shape), weight, bias, self.eps)[0]


class _Processor:
    """A processor computing attention with the operator `kind` names, in
    place of diffusers' processor class `base`, for the module `name`."""

    def __init__(self, kind, base, name):
        self.kind, self.base, self.name = kind, base, name

    def __repr__(self):
        return f"{type(self).__name__}(attention={self.kind!r}, in place of {self.base.__name__})"

    def _refuse_mask(self, attention_mask):
        if attention_mask is not None:
            raise ValueError(f"zeb_ops.diffusers: {self.name}: cannot apply an attention mask (the operators' "
                             "mask conventions are the kernel's); call the model without one")

    def attend(self, query, key, value, scale=None):
        """softmax(scale * Q K^T) V over [B, S, N, D] query and [B, S_kv, N_kv,
        D] key and value (the key/value heads shared by groups of query
        heads); scale None is 1 / sqrt(D). Returns [B, S, N, D_v] in the
        query's dtype."""
        for tensor in (query, key, value):
            if tensor.dtype not in DTYPES or tensor.dtype != query.dtype:
                raise ValueError(f"zeb_ops.diffusers: {self.name}: attention takes float16, bfloat16 or float32 "
                                 f"query, key and value of one dtype, got {query.dtype}, {key.dtype}, "
                                 f"{value.dtype}")
        heads, kv_heads = query.shape[2], key.shape[2]
        if scale is None:
            scale = query.shape[-1] ** -0.5
        if self.kind == "fused":
            return fused_infer_attention_score_v2(query, key, value, num_query_heads=heads,
                                                  num_key_value_heads=kv_heads, softmax_scale=scale,
                                                  input_layout="BSND")[0]
        if kv_heads != heads:  # la's heads are the query's
            key = key.repeat_interleave(heads // kv_heads, dim=2)
            value = value.repeat_interleave(heads // kv_heads, dim=2)
        out = la(query.transpose(1, 2), key.transpose(1, 2), value.transpose(1, 2), scale_value=scale,
                 head_num=heads, input_layout="BNSD", pre_tokens=_WINDOW, next_tokens=_WINDOW)[1]
        return out.transpose(1, 2).to(query.dtype)  # la's output is float32


def _split_heads(attn, batch_size, head_dim, query, key, value):
    """[B, S, N * D] projections as [B, S, N, D] views, the query and key
    normalised by the module's q/k norms when it has them."""
    query = query.view(batch_size, -1, attn.heads, head_dim)
    key = key.view(batch_size, -1, attn.heads, head_dim)
    value = value.view(batch_size, -1, attn.heads, head_dim)
    if attn.norm_q is not None:
        query = attn.norm_q(query)
    if attn.norm_k is not None:
        key = attn.norm_k(key)
    return query, key, value


class _AttnProcessor(_Processor):
    """diffusers' AttnProcessor2_0 (self- and cross-attention of Attention)
    and AttnProcessor, which scales by attn.scale."""

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, temb=None, *args,
                 **kwargs):
        self._refuse_mask(attention_mask)
        residual = hidden_states
        if attn.spatial_norm is not None:
            hidden_states = attn.spatial_norm(hidden_states, temb)
        input_ndim = hidden_states.ndim
        if input_ndim == 4:
            batch_size, channel, height, width = hidden_states.shape
            hidden_states = hidden_states.view(batch_size, channel, height * width).transpose(1, 2)
        batch_size = hidden_states.shape[0] if encoder_hidden_states is None else encoder_hidden_states.shape[0]
        if attn.group_norm is not None:
            hidden_states = attn.group_norm(hidden_states.transpose(1, 2)).transpose(1, 2)
        query = attn.to_q(hidden_states)
        if encoder_hidden_states is None:
            encoder_hidden_states = hidden_states
        elif attn.norm_cross:
            encoder_hidden_states = attn.norm_encoder_hidden_states(encoder_hidden_states)
        key = attn.to_k(encoder_hidden_states)
        value = attn.to_v(encoder_hidden_states)
        head_dim = key.shape[-1] // attn.heads
        query, key, value = _split_heads(attn, batch_size, head_dim, query, key, value)
        scale = attn.scale if self.base is AttnProcessor else None
        hidden_states = self.attend(query, key, value, scale).reshape(batch_size, -1, attn.heads * head_dim)
        hidden_states = hidden_states.to(query.dtype)
        hidden_states = attn.to_out[0](hidden_states)
        hidden_states = attn.to_out[1](hidden_states)
        if input_ndim == 4:
            hidden_states = hidden_states.transpose(-1, -2).reshape(batch_size, channel, height, width)
        if attn.residual_connection:
            hidden_states = hidden_states + residual
        return hidden_states / attn.rescale_output_factor


class _JointAttnProcessor(_Processor):
    """diffusers' JointAttnProcessor2_0 (SD3): the sample and context
    sequences attend jointly, the sample first."""

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, *args, **kwargs):
        self._refuse_mask(attention_mask)
        residual = hidden_states
        batch_size = hidden_states.shape[0]
        query = attn.to_q(hidden_states)
        key = attn.to_k(hidden_states)
        value = attn.to_v(hidden_states)
        head_dim = key.shape[-1] // attn.heads
        query, key, value = _split_heads(attn, batch_size, head_dim, query, key, value)
        if encoder_hidden_states is not None:
            context_query = attn.add_q_proj(encoder_hidden_states).view(batch_size, -1, attn.heads, head_dim)
            context_key = attn.add_k_proj(encoder_hidden_states).view(batch_size, -1, attn.heads, head_dim)
            context_value = attn.add_v_proj(encoder_hidden_states).view(batch_size, -1, attn.heads, head_dim)
            if attn.norm_added_q is not None:
                context_query = attn.norm_added_q(context_query)
            if attn.norm_added_k is not None:
                context_key = attn.norm_added_k(context_key)
            query = torch.cat([query, context_query], dim=1)
            key = torch.cat([key, context_key], dim=1)
            value = torch.cat([value, context_value], dim=1)
        hidden_states = self.attend(query, key, value).reshape(batch_size, -1, attn.heads * head_dim)
        hidden_states = hidden_states.to(query.dtype)
        if encoder_hidden_states is not None:
            hidden_states, encoder_hidden_states = (hidden_states[:, :residual.shape[1]],
                                                    hidden_states[:, residual.shape[1]:])
            if not attn.context_pre_only:
                encoder_hidden_states = attn.to_add_out(encoder_hidden_states)
        hidden_states = attn.to_out[0](hidden_states)
        hidden_states = attn.to_out[1](hidden_states)
        if encoder_hidden_states is not None:
            return hidden_states, encoder_hidden_states
        return hidden_states


class _FluxAttnProcessor(_Processor):
    """diffusers' FluxAttnProcessor: joint attention with the context first,
    q/k RMS norms and rotary embeddings."""

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, image_rotary_emb=None):
        self._refuse_mask(attention_mask)
        query, key, value, context_query, context_key, context_value = transformer_flux._get_qkv_projections(
            attn, hidden_states, encoder_hidden_states)
        query = attn.norm_q(query.unflatten(-1, (-1, attn.head_dim)))
        key = attn.norm_k(key.unflatten(-1, (-1, attn.head_dim)))
        value = value.unflatten(-1, (-1, attn.head_dim))
        if attn.added_kv_proj_dim is not None:
            context_query = attn.norm_added_q(context_query.unflatten(-1, (-1, attn.head_dim)))
            context_key = attn.norm_added_k(context_key.unflatten(-1, (-1, attn.head_dim)))
            context_value = context_value.unflatten(-1, (-1, attn.head_dim))
            query = torch.cat([context_query, query], dim=1)
            key = torch.cat([context_key, key], dim=1)
            value = torch.cat([context_value, value], dim=1)
        if image_rotary_emb is not None:
            query = apply_rotary_emb(query, image_rotary_emb, sequence_dim=1)
            key = apply_rotary_emb(key, image_rotary_emb, sequence_dim=1)
        hidden_states = self.attend(query, key, value).flatten(2, 3).to(query.dtype)
        if encoder_hidden_states is not None:
            context_length = encoder_hidden_states.shape[1]
            encoder_hidden_states, hidden_states = hidden_states.split_with_sizes(
                [context_length, hidden_states.shape[1] - context_length], dim=1)
            hidden_states = attn.to_out[0](hidden_states.contiguous())
            hidden_states = attn.to_out[1](hidden_states)
            encoder_hidden_states = attn.to_add_out(encoder_hidden_states.contiguous())
            return hidden_states, encoder_hidden_states
        return hidden_states


class _WanAttnProcessor(_Processor):
    """diffusers' WanAttnProcessor: self-attention with rotary embeddings,
    cross-attention to the text (and, for image-to-video, to the image
    tokens, added)."""

    def __call__(self, attn, hidden_states, encoder_hidden_states=None, attention_mask=None, rotary_emb=None):
        self._refuse_mask(attention_mask)
        image_context = None
        if attn.add_k_proj is not None:
            # The text encoder's context is the last 512 tokens, as diffusers has it.
            image_context_length = encoder_hidden_states.shape[1] - 512
            image_context = encoder_hidden_states[:, :image_context_length]
            encoder_hidden_states = encoder_hidden_states[:, image_context_length:]
        query, key, value = transformer_wan._get_qkv_projections(attn, hidden_states, encoder_hidden_states)
        query = attn.norm_q(query).unflatten(2, (attn.heads, -1))
        key = attn.norm_k(key).unflatten(2, (attn.heads, -1))
        value = value.unflatten(2, (attn.heads, -1))
        if rotary_emb is not None:
            query = _wan_rotary(query, *rotary_emb)
            key = _wan_rotary(key, *rotary_emb)
        image_states = None
        if image_context is not None:
            image_key, image_value = transformer_wan._get_added_kv_projections(attn, image_context)
            image_key = attn.norm_added_k(image_key).unflatten(2, (attn.heads, -1))
            image_value = image_value.unflatten(2, (attn.heads, -1))
            image_states = self.attend(query, image_key, image_value).flatten(2, 3).type_as(query)
        hidden_states = self.attend(query, key, value).flatten(2, 3).type_as(query)
        if image_states is not None:
            hidden_states = hidden_states + image_states
        hidden_states = attn.to_out[0](hidden_states)
        return attn.to_out[1](hidden_states)


def _wan_rotary(hidden_states, freqs_cos, freqs_sin):
    """WanAttnProcessor's rotary embedding (pairs of adjacent channels)."""
    x1, x2 = hidden_states.unflatten(-1, (-1, 2)).unbind(-1)
    cos = freqs_cos[..., 0::2]
    sin = freqs_sin[..., 1::2]
    out = torch.empty_like(hidden_states)
    out[..., 0::2] = x1 * cos - x2 * sin
    out[..., 1::2] = x1 * sin + x2 * cos
    return out.type_as(hidden_states)


# diffusers' processor class -> ours in its place.
_SERVED = {
    AttnProcessor2_0: _AttnProcessor,
    AttnProcessor: _AttnProcessor,
    JointAttnProcessor2_0: _JointAttnProcessor,
    transformer_flux.FluxAttnProcessor: _FluxAttnProcessor,
    transformer_wan.WanAttnProcessor: _WanAttnProcessor,
}
