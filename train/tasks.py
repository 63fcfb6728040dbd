"""What each network's training builds: the network, its data streams, the
state path between block calls, the features, target and synthesis the loss is
taken on, its validation data and what its checkpoint records.

    task = tasks.for_name("ns", "designed")

The training loop (train.py) asks the task and branches on nothing.
"""
import numpy as np
import torch

import dsp
import libtables
import network
import streams

_C = libtables.CONTRACT  # the libraries' tensor contract (common/nn_contract.h)

# Mean bin energy of the analysis (512-point Hann window, energy 192) of a stream at -26 dBFS:
# the level every noise-suppression stream is brought to for its loss.
LOSS_LEVEL_POWER = 192.0 * 10 ** (-26 / 10)


def _ste(x, q):
    return x + (q - x).detach()


class StatePath:
    """How one library path stores the recurrent state between block calls:
    unchanged (quantiser None), or quantised to 16 bits with the cell state
    divided now and then as the library divides it."""

    def __init__(self, h0, c0, quantiser=None):
        self.h0, self.c0 = torch.from_numpy(h0), torch.from_numpy(c0)
        self.quantiser = quantiser

    def start(self, batch):
        return network.state_from_flat(self.h0.expand(batch, -1), self.c0.expand(batch, -1))

    def store(self, state, call_number):
        """The state the next call receives, after call number call_number (1-based)."""
        if self.quantiser is None:
            return state
        return self.quantiser.store(state, call_number)


class Int16State:
    """The 16-bit paths' state: h in Q15 (times h_scale), c with c_frac steps
    per unit, saturating; on a rescaling call c is divided by c_divisor."""

    def __init__(self, h_scale, c_frac, c_divisor, rescales):
        self.h_scale, self.c_frac, self.c_divisor = h_scale, c_frac, c_divisor
        self.rescales = rescales        # call_number -> whether this call divides the cell state

    def start(self):
        hi, ci = libtables.start_state_int16()
        return hi.astype(np.float32) / 32768.0, ci.astype(np.float32) / self.c_frac

    def store(self, state, call_number):
        h, c = state
        c_scale = self.c_frac / self.c_divisor if self.rescales(call_number) else self.c_frac
        hq = torch.round(h * self.h_scale).clamp(-32768, 32767) / 32768.0
        cq = torch.round(c * c_scale).clamp(-32768, 32767) / self.c_frac
        return _ste(h * (self.h_scale / 32768.0), hq), _ste(c * (c_scale / self.c_frac), cq)


class Task:
    """The parts every task has; a subclass says what differs."""
    name = None
    syntheses = ()
    has_float_path = False      # whether the library runs the network in float as well as 16-bit
    speech_keep_weight = 0.0    # the loss's extra weight on speech taken away (dsp.training_loss)
    int16_state = None          # Int16State
    inputs = ()                 # the network's inputs as the library opens it: (name, planes or None)

    def __init__(self, synthesis):
        if synthesis not in self.syntheses:
            raise ValueError(f"{self.name}: synthesis {synthesis}, not one of {', '.join(self.syntheses)}")
        self.synthesis = synthesis

    def network(self):
        return network.MaskNet(self.name)

    def state_path(self, int16):
        if int16:
            return StatePath(*self.int16_state.start(), self.int16_state)
        return StatePath(*self.float_start_state())

    def float_start_state(self):
        raise ValueError(f"{self.name}: no float path")

    def training_batch(self, src, seed, batch, seconds):
        raise NotImplementedError

    def clean_batch(self, src, seed, batch, seconds):
        """Clean speech alone for validation, or None."""
        return None

    def features_and_target(self, data, int16):
        """Network input, what the synthesis needs (its first the reference of
        the loss's ratio term), the target spectrum and the loss weight per
        frame (None: all frames alike)."""
        raise NotImplementedError

    def synthesise(self, logits, side):
        raise NotImplementedError

    def loss_scale(self, reference, boost_db=None):
        """Per-stream factor [batch, 1, 1] the spectra are multiplied by before the loss (1: as
        they are); boost_db overrides the task's limit where it has one."""
        return torch.ones(reference.shape[0], 1, 1)

    def checkpoint_fields(self):
        """What a checkpoint records of its task; a resumed training must match it."""
        return {"task": self.name, "synthesis": self.synthesis}


class NoiseSuppressor(Task):
    name = "ns"
    syntheses = ("designed", "full")
    has_float_path = True
    inputs = libtables.network_inputs("kNsInputs")
    # On recorded noise (crowds, music, broadcast speech among it) the symmetric loss let the
    # network buy noise removal with clean speech: a clean talker came back 8 dB worse after an
    # hour of training. Speech taken away now costs twice what noise left in does.
    speech_keep_weight = 1.0
    # Cell state in Q5, divided by 1024 on calls 125, 249, ...
    int16_state = Int16State(h_scale=_C["kNsHiddenScale"], c_frac=_C["kNsCellScale"],
                             c_divisor=_C["kNsCellRescaleDivisor"],
                             rescales=lambda n, p=_C["kNsRescalePeriod"]: n >= p and (n - p) % (p - 1) == 0)

    def float_start_state(self):
        return libtables.start_state_float()

    # The compressed terms grow with the level (to the power 0.6), so a stream 40 dB down weighs
    # 16 times less than one at -26 dBFS and quiet speech goes unguarded. A stream quieter than
    # -26 dBFS (its input's energy over the whole stream) is brought up for the loss by at most
    # this much; louder streams count as they are. Bringing every stream to one level (quiet
    # noise-only streams at full weight) made the validation worse within 200 batches.
    quiet_boost_db = 20.0

    def loss_scale(self, reference, boost_db=None):
        boost_db = self.quiet_boost_db if boost_db is None else boost_db
        power = (reference.abs() ** 2).mean(dim=(1, 2))
        gain = (LOSS_LEVEL_POWER / (power + LOSS_LEVEL_POWER * 1e-12)).clamp(1.0, 10 ** (boost_db / 10))
        return gain.sqrt().reshape(-1, 1, 1)

    def training_batch(self, src, seed, batch, seconds):
        return streams.ns_batch(src, seed, batch, seconds)

    def clean_batch(self, src, seed, batch, seconds):
        # So that a checkpoint that buys noise removal with damage to clean
        # speech is not taken for the best.
        return streams.clean_batch(src, seed, batch, seconds)

    def features_and_target(self, data, int16):
        noisy, clean = (torch.from_numpy(a) for a in data)
        Y, S = dsp.stft(noisy), dsp.stft(clean, exact=False)
        x, c = dsp.ns_features(Y, int16_path=int16)
        return x, (Y, c), S, None

    def synthesise(self, logits, side):
        Y, c = side
        return dsp.ns_synthesis(torch.sigmoid(logits), Y, c, self.synthesis)


class EchoCanceller(Task):
    name = "aec"
    syntheses = ("none",)
    inputs = libtables.network_inputs("kAecInputs")
    # h times 32767 in Q15, cell state in Q4, divided by 2048 every 250th call.
    int16_state = Int16State(h_scale=_C["kAecHiddenScale"], c_frac=_C["kAecCellScale"],
                             c_divisor=_C["kAecCellRescaleDivisor"],
                             rescales=lambda n, p=_C["kAecRescalePeriod"]: n % p == 0)

    def training_batch(self, src, seed, batch, seconds):
        return streams.aec_batch(src, seed, batch, seconds)

    def features_and_target(self, data, int16):
        mic, ref, tgt, weight = (torch.from_numpy(a) for a in data)
        M, R, S = dsp.stft(mic), dsp.stft(ref), dsp.stft(tgt, exact=False)
        return dsp.aec_features(M, R), (M,), S, weight

    def synthesise(self, logits, side):
        return dsp.aec_synthesis(torch.sigmoid(logits), side[0])


TASKS = {t.name: t for t in (NoiseSuppressor, EchoCanceller)}


def default_synthesis(name):
    return TASKS[name].syntheses[0]


def for_name(name, synthesis=None):
    """The task called name ("ns", "aec") with the synthesis given (default its first)."""
    return TASKS[name](synthesis or default_synthesis(name))
