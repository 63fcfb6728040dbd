"""The mask networks, as the engine runs them.

Both networks are the same recurrent core: a fixed per-feature affine
normalisation, two LSTM layers of 192 units and a linear layer to the mask
logits. The whole recurrent state is the two layers' h and c (384 values each,
[layer][unit]), which is what the libraries store between block calls.

The noise suppressor feeds 514 features per frame (the compressed magnitude of
257 bins, then their phase) and reads 257 logits. The echo canceller feeds 1542
(three planes of the microphone, then three of the loudspeaker reference) and
reads 771 (real-part, imaginary-part and magnitude masks).
"""
import torch
from torch import nn

BINS = 257
FRAMES_PER_CALL = 8
HIDDEN = 192
LAYERS = 2

NETWORKS = {
    # name: (model-file network id, input features, output features)
    "ns": (1, 2 * BINS, BINS),
    "aec": (2, 6 * BINS, 3 * BINS),
}
SYNTHESES = {"none": 0, "designed": 1, "full": 2}


class MaskNet(nn.Module):
    def __init__(self, network: str):
        super().__init__()
        _, n_in, n_out = NETWORKS[network]
        self.network = network
        self.register_buffer("in_scale", torch.ones(n_in))
        self.register_buffer("in_bias", torch.zeros(n_in))
        self.lstm = nn.LSTM(n_in, HIDDEN, LAYERS, batch_first=True)
        self.out = nn.Linear(HIDDEN, n_out)

    def forward(self, x, state):
        """x: [batch, frames, features]; state: (h, c), each [LAYERS, batch, HIDDEN].
        Returns logits [batch, frames, outputs] and the new state."""
        y, state = self.lstm(x * self.in_scale + self.in_bias, state)
        return self.out(y), state

    def set_normalisation(self, mean, std):
        std = torch.clamp(torch.as_tensor(std, dtype=torch.float32), min=1e-3)
        self.in_scale.copy_(1.0 / std)
        self.in_bias.copy_(-torch.as_tensor(mean, dtype=torch.float32) / std)

    def file_tensors(self):
        """The tensors of the model file, by name, as float32 numpy arrays."""
        lstm = self.lstm
        t = {
            "input.scale": self.in_scale,
            "input.bias": self.in_bias,
        }
        for layer in range(LAYERS):
            t[f"lstm.{layer}.w_ih"] = getattr(lstm, f"weight_ih_l{layer}")
            t[f"lstm.{layer}.w_hh"] = getattr(lstm, f"weight_hh_l{layer}")
            t[f"lstm.{layer}.bias"] = (getattr(lstm, f"bias_ih_l{layer}")
                                       + getattr(lstm, f"bias_hh_l{layer}"))
        t["output.weight"] = self.out.weight
        t["output.bias"] = self.out.bias
        return {k: v.detach().cpu().float().numpy().copy() for k, v in t.items()}

    def load_file_tensors(self, t):
        """Inverse of file_tensors (the summed bias goes to bias_ih, bias_hh = 0)."""
        with torch.no_grad():
            self.in_scale.copy_(torch.from_numpy(t["input.scale"]))
            self.in_bias.copy_(torch.from_numpy(t["input.bias"]))
            for layer in range(LAYERS):
                getattr(self.lstm, f"weight_ih_l{layer}").copy_(torch.from_numpy(t[f"lstm.{layer}.w_ih"]))
                getattr(self.lstm, f"weight_hh_l{layer}").copy_(torch.from_numpy(t[f"lstm.{layer}.w_hh"]))
                getattr(self.lstm, f"bias_ih_l{layer}").copy_(torch.from_numpy(t[f"lstm.{layer}.bias"]))
                getattr(self.lstm, f"bias_hh_l{layer}").zero_()
            self.out.weight.copy_(torch.from_numpy(t["output.weight"]))
            self.out.bias.copy_(torch.from_numpy(t["output.bias"]))


def state_from_flat(h, c):
    """[384] or [batch, 384] arrays ([layer][unit]) -> (h, c) shaped [LAYERS, batch, HIDDEN]."""
    h = torch.as_tensor(h, dtype=torch.float32).reshape(-1, LAYERS, HIDDEN).transpose(0, 1).contiguous()
    c = torch.as_tensor(c, dtype=torch.float32).reshape(-1, LAYERS, HIDDEN).transpose(0, 1).contiguous()
    return h, c


def state_to_flat(state):
    h, c = state
    return (h.transpose(0, 1).reshape(-1, LAYERS * HIDDEN),
            c.transpose(0, 1).reshape(-1, LAYERS * HIDDEN))
