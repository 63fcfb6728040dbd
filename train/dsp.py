"""The libraries' analysis, features and syntheses in PyTorch, so that the
networks are trained on exactly what the libraries compute at run time.

Framing: a stream starts with 384 samples of silence (the history of the first
block call); frame t covers samples 128*t .. 128*t + 511 of that padded
stream, windowed by the 512-point periodic Hann table, so a stream of N
samples (N a multiple of 1024) has N/128 frames and 8 frames per block call.
Spectra are [batch, frame, 257] complex.

The libraries' fast atan2 and tanh agree with the exact functions to about
3e-7 and 1.3e-6, far below the 16-bit quantisation of the features, so the
exact ones stand in for them here.
"""
import numpy as np
import torch

import libtables

HOP = 128
FRAME = 512
HISTORY = 384
BLOCK = 1024
BINS = 257

_WINDOW = torch.from_numpy(libtables.hannwin())
_NS_GAIN = torch.from_numpy(libtables.ns_bin_gain())
NS_MAG_NORM = libtables.CONTRACT["kNsMagNorm"]
NS_MAG_POWER = libtables.CONTRACT["kNsMagPower"]
NS_FEATURE_SCALE = libtables.CONTRACT["kNsFeatureScale"]
AEC_FEATURE_SCALE = libtables.CONTRACT["kAecFeatureScale"]


def stft(x, exact=True):
    """x: [batch, samples] float32, samples a multiple of 1024 -> [batch, frames, 257] complex64.
    exact=False: in single precision throughout, twice as fast, for targets (the network never
    sees them, so they need not match the libraries' last bits)."""
    padded = torch.nn.functional.pad(x, (HISTORY, 0))
    frames = padded.unfold(-1, FRAME, HOP)[:, : x.shape[-1] // HOP]
    if not exact:
        return torch.fft.rfft(frames * _WINDOW, dim=-1)
    # Windowed in single precision, transformed in double and rounded to single,
    # as the libraries do: the phase of a faint bin depends on those last bits.
    return torch.fft.rfft((frames * _WINDOW).double(), dim=-1).to(torch.complex64)


def quantise(v, scale):
    return torch.round(v * scale).clamp(-32768, 32767) / scale


# Noise suppressor -----------------------------------------------------------

def ns_features(Y, int16_path=True):
    """Network input [batch, frames, 514] (magnitude feature, then phase) and the
    unquantised magnitude feature the synthesis multiplies by the mask."""
    a = Y.abs()
    c = torch.pow(_NS_GAIN * torch.log1p(a) / NS_MAG_NORM, NS_MAG_POWER)
    phase = torch.atan2(Y.imag, Y.real)
    x = torch.cat([c, phase], dim=-1)
    if int16_path:
        x = quantise(x, NS_FEATURE_SCALE)
    return x, c


def ns_synthesis(mask, Y, c, synthesis):
    """Output spectrum of the noise suppressor for a mask in [0, 1].
    designed: magnitude expm1((mask*c)^(1/0.3)) with the analysed phase, as the
    library rebuilds it (the bin gains are not undone); full: mask * Y."""
    if synthesis == "full":
        return mask * Y
    g = mask * c
    # The 1e-12 keeps the gradient finite where mask*c is 0 (silent edge frames).
    m = torch.expm1(torch.pow(g + 1e-12, 1.0 / NS_MAG_POWER))
    unit = Y / (Y.abs() + 1e-20)
    unit = torch.where(Y.abs() > 0, unit, torch.ones_like(unit))
    return m * unit


# Echo canceller -------------------------------------------------------------

def aec_planes(Y):
    """tanh of real part, imaginary part and magnitude: [batch, frames, 771]."""
    return torch.tanh(torch.cat([Y.real, Y.imag, Y.abs()], dim=-1))


def aec_features(M, R):
    """Network input [batch, frames, 1542]: the microphone's three planes, then the
    reference's, quantised to 14 fractional bits as the library hands them over."""
    return quantise(torch.cat([aec_planes(M), aec_planes(R)], dim=-1), AEC_FEATURE_SCALE)


def aec_synthesis(masks, M):
    """masks [batch, frames, 771] in [0, 1] (real-part, imaginary-part, magnitude):
    re' = M0*re + M2*|Y|*cos(phase), im' = M1*im + M2*|Y|*sin(phase)."""
    m0, m1, m2 = masks[..., :BINS], masks[..., BINS:2 * BINS], masks[..., 2 * BINS:]
    # |Y| cos(atan2(im, re)) is re and |Y| sin(...) is im, up to the fast atan2's error.
    re = m0 * M.real + m2 * M.real
    im = m1 * M.imag + m2 * M.imag
    return torch.complex(re, im)


# Loss -----------------------------------------------------------------------

def _mean(err, weight):
    """Mean of err [batch, frames, bins], frames weighted by weight [batch, frames] if given."""
    if weight is None:
        return torch.mean(err)
    w = weight.unsqueeze(-1)
    return torch.sum(err * w) / (torch.sum(w) * err.shape[-1])


def compressed_loss(out, target, power=0.3, weight=None, keep_weight=0.0):
    """Mean squared error of power-law compressed magnitudes plus that of the
    compressed complex spectra (which weighs the phase where the bin is loud).
    Compression weighs quiet bins heavily: alone it trades loud speech for
    quieter noise (see snr_loss). keep_weight adds that much of the mean squared
    shortfall of the output's compressed magnitude below the target's: only
    speech taken away counts there, not noise left in."""
    eps = 1e-10
    po = (out.real ** 2 + out.imag ** 2 + eps)
    pt = (target.real ** 2 + target.imag ** 2 + eps)
    mag_o, mag_t = po ** (power / 2), pt ** (power / 2)
    loss_mag = _mean((mag_o - mag_t) ** 2, weight)
    co = out * (po ** (power / 2 - 0.5))
    ct = target * (pt ** (power / 2 - 0.5))
    d = co - ct
    loss_cplx = _mean(d.real ** 2 + d.imag ** 2, weight)
    loss = loss_mag + loss_cplx
    if keep_weight:
        loss = loss + keep_weight * _mean(torch.relu(mag_t - mag_o) ** 2, weight)
    return loss


def snr_loss(out, target, reference, floor=1e-3):
    """Mean over streams of the error-to-target energy ratio in dB, each stream's
    energies taken over the whole window. The floor, a share of the input's
    energy, bounds the ratio where the target is silent (noise only, far end
    only). Energy-weighted, so it keeps loud speech bins whole."""
    err = ((out - target).abs() ** 2).sum(dim=(1, 2))
    sig = (target.abs() ** 2).sum(dim=(1, 2))
    delta = floor * (reference.abs() ** 2).sum(dim=(1, 2)) + 1e-9
    return torch.mean(10 * torch.log10((err + delta) / (sig + delta)))


SNR_WEIGHT = 0.005


def training_loss(out, target, reference, weight=None, snr_weight=None, keep_weight=0.0):
    """weight [batch, frames]: how much each frame counts in the compressed terms (the echo
    canceller weighs double talk up, so that losing the near-end talker costs most).
    snr_weight: the ratio term's weight (default SNR_WEIGHT). keep_weight: how much more
    speech taken away costs than noise left in (0: alike)."""
    w = SNR_WEIGHT if snr_weight is None else snr_weight
    return (compressed_loss(out, target, weight=weight, keep_weight=keep_weight)
            + w * snr_loss(out, target, reference))
