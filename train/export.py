"""Writes a trained checkpoint as the engine's model file and, optionally, as
ONNX for device toolchains.

    /usr/bin/python3 train/export.py train/work/ns_designed/best.pt models/ns_designed.vxm
    /usr/bin/python3 train/export.py CHECKPOINT MODEL.vxm --onnx MODEL.onnx
    /usr/bin/python3 train/export.py models/ns_full.vxm --onnx out/ns_full.onnx

A model file can stand in for the checkpoint when only ONNX is wanted: the
committed models are the source of their exports.

The ONNX graph takes the library's tensors as the engine receives them, after
dequantisation, with the descriptors' names and layouts (outermost first):
noise suppressor "input" [1, 2, 257, 8], echo canceller "mic" and "lpb"
[1, 3, 257, 8] each, and "h0", "c0" [2, 1, 192, 1]; it answers "hidden" and
"cell" [2, 1, 192, 1] and "logits" ([1, 257, 8] or [1, 3, 257, 8]).
"""
import argparse
import json
import os
import sys
import time
import warnings

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import network  # noqa: E402
import tasks  # noqa: E402
import vxm  # noqa: E402


def load_checkpoint(path):
    if path.endswith(".vxm"):
        m = vxm.read_model(path)
        model = network.MaskNet(m.network)
        model.load_file_tensors(m.tensors)
        model.eval()
        return model, {"task": m.network, "synthesis": m.synthesis, "progress": {}}
    ck = torch.load(path, weights_only=False)
    model = network.MaskNet(ck["task"])
    # A checkpoint's weight average (train.py) is the model it is judged by.
    model.load_state_dict(ck.get("average", ck["model"]))
    model.eval()
    return model, ck


class LibraryLayout(torch.nn.Module):
    """The network with the library's tensor layouts at its boundary."""

    def __init__(self, model):
        super().__init__()
        self.model = model
        # Known here, not read from a traced shape (which the tracer would
        # have to turn into a Python value).
        self.planes = network.NETWORKS[model.network][2] // network.BINS

    def forward(self, *tensors):
        *features, h0, c0 = tensors
        frames = [f.reshape(1, -1, network.FRAMES_PER_CALL) for f in features]  # [1, planes*257, 8]
        x = torch.cat(frames, dim=1).transpose(1, 2)                             # [1, 8, F]
        h = h0.reshape(network.LAYERS, 1, network.HIDDEN)
        c = c0.reshape(network.LAYERS, 1, network.HIDDEN)
        logits, (h, c) = self.model(x, (h, c))
        logits = logits.transpose(1, 2)                                          # [1, O, 8]
        shape = (1, network.BINS, 8) if self.planes == 1 else (1, self.planes, network.BINS, 8)
        return (h.reshape(network.LAYERS, 1, network.HIDDEN, 1),
                c.reshape(network.LAYERS, 1, network.HIDDEN, 1), logits.reshape(shape))


# What torch.onnx warns about for every LSTM, with this graph's reasons
# to be harmless: the batch is 1 and h0, c0 are inputs; the untyped constant
# is the LSTM's unused sequence_lens input (every sequence is 8 frames), and
# every input and output has a fixed shape. tests/onnx runs the exports in
# onnxruntime against the engine.
LSTM_EXPORT_WARNINGS = (
    "Exporting a model to ONNX with a batch_size other than 1",
    "The shape inference of prim::Constant type is missing",
)
OPSET = 14


def export_onnx(model, task, path):
    import onnx
    # The graph's inputs are the library's, named and ordered as it opens
    # the network: the spectra, then the recurrent states.
    state = torch.zeros(network.LAYERS, 1, network.HIDDEN, 1)
    inputs = tasks.TASKS[task].inputs
    names = [name for name, _ in inputs]
    tensors = tuple(state if planes is None else torch.zeros(1, planes, network.BINS, 8) for _, planes in inputs)
    with warnings.catch_warnings(record=True) as caught:
        torch.onnx.export(LibraryLayout(model), tensors, path,
                          input_names=names, output_names=["hidden", "cell", "logits"],
                          opset_version=OPSET)
    known = 0
    for w in caught:
        if str(w.message).startswith(LSTM_EXPORT_WARNINGS):
            known += 1
        else:
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    onnx.checker.check_model(onnx.load(path))
    if known:
        print(f"{path}: torch.onnx's {known} warnings about LSTM batch sizes and shape inference do not apply "
              "(batch 1, states as inputs, fixed shapes; tests/onnx runs the graph in onnxruntime)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkpoint")
    ap.add_argument("model", nargs="?", help="model file to write (not with a model file as input)")
    ap.add_argument("--onnx")
    args = ap.parse_args()
    model, ck = load_checkpoint(args.checkpoint)
    if args.checkpoint.endswith(".vxm"):
        if not args.onnx or args.model:
            ap.error("from a model file, only --onnx can be written")
        export_onnx(model, ck["task"], args.onnx)
        print(f"{args.onnx}: passes onnx.checker")
        return
    progress = ck.get("progress", {})
    meta = {
        "task": ck["task"], "synthesis": ck["synthesis"],
        "trained_minutes": round(progress.get("trained_seconds", 0) / 60, 1),
        "batches": progress.get("batch", 0),
        "best_validation_loss": progress.get("best_val"),
        "exported": time.strftime("%Y-%m-%d"),
        # Where the training went on from, and each sitting: when, from what, how far.
        "continued_from": progress.get("init", {}).get("model"),
        "sessions": [{k: v for k, v in s.items() if k in ("started", "minutes", "batches", "trained_minutes",
                                                          "start_validation")}
                     for s in progress.get("sessions", [])],
        "recipe": "train/README.md",
    }
    vxm.write_model(args.model, ck["task"], ck["synthesis"], model.file_tensors(), meta)
    print(f"{args.model}: {ck['task']} ({ck['synthesis']}), {meta['trained_minutes']} min, "
          f"validation {meta['best_validation_loss']}")
    if args.onnx:
        export_onnx(model, ck["task"], args.onnx)
        print(f"{args.onnx}: passes onnx.checker")


if __name__ == "__main__":
    main()
