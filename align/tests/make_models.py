"""Writes the small CTC models the aligner's tests and benchmark run.

Usage: make_models.py OUTDIR [NAME ...]

Every model takes "input_values" float32 [1, N], cuts it into 320-sample
frames and multiplies each frame with a 320 x V matrix whose entry [v][v] is
10 and every other entry 0, so logit v of frame t is 10 * sample (320 t + v).
A test WAV therefore chooses the winning label of every frame, and a frame of
zeros gives all labels the same score. Variants change one thing each, to make
the aligner meet a model it must refuse.

"ffn" is the benchmark's stand-in for a real acoustic model: the same frame
rate and vocabulary, with twelve 768/3072 feed-forward blocks in between so
that inference costs about what a base-size speech model's dense layers cost.

Each file is written under a temporary name and renamed into place, so
several test processes may run this at once.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FRAME = 320
OPSET = 13


def identity_weights(vocab, scale=10.0):
    w = np.zeros((FRAME, vocab), dtype=np.float32)
    for v in range(vocab):
        w[v][v] = scale
    return w


def frames_to_logits(nodes, inits, vocab, out="logits", shape=(1, -1, FRAME)):
    inits.append(numpy_helper.from_array(np.array(shape, dtype=np.int64), "frame_shape"))
    inits.append(numpy_helper.from_array(identity_weights(vocab), "weights"))
    nodes.append(helper.make_node("Reshape", ["input_values", "frame_shape"], ["frames"]))
    nodes.append(helper.make_node("MatMul", ["frames", "weights"], [out]))


def model(nodes, inits, outputs, input_name="input_values"):
    inp = helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, "N"])
    graph = helper.make_graph(nodes, "ctc", [inp], outputs, initializer=inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


def out_info(name, elem=TensorProto.FLOAT, rank=3):
    return helper.make_tensor_value_info(name, elem, [None] * rank)


def ctc(vocab):
    nodes, inits = [], []
    frames_to_logits(nodes, inits, vocab)
    return model(nodes, inits, [out_info("logits")])


def rank2():
    nodes, inits = [], []
    frames_to_logits(nodes, inits, 32, shape=(-1, FRAME))
    return model(nodes, inits, [out_info("logits", rank=2)])


def rank4():
    nodes, inits = [], []
    frames_to_logits(nodes, inits, 32, shape=(1, 1, -1, FRAME))
    return model(nodes, inits, [out_info("logits", rank=4)])


def int64_output():
    nodes, inits = [], []
    frames_to_logits(nodes, inits, 32, out="scores")
    nodes.append(helper.make_node("Cast", ["scores"], ["logits"], to=TensorProto.INT64))
    return model(nodes, inits, [out_info("logits", TensorProto.INT64)])


def empty_batch():
    # [0, T, 32]: the frames are there, the batch is not.
    nodes, inits = [], []
    frames_to_logits(nodes, inits, 32, out="scores")
    for name, value in (("starts", 1), ("ends", 2), ("axes", 0)):
        inits.append(numpy_helper.from_array(np.array([value], dtype=np.int64), name))
    nodes.append(helper.make_node("Slice", ["scores", "starts", "ends", "axes"], ["logits"]))
    return model(nodes, inits, [out_info("logits")])


def sequence_output():
    # A sequence holding the logits tensor, not a tensor.
    nodes, inits = [], []
    frames_to_logits(nodes, inits, 32, out="scores")
    nodes.append(helper.make_node("SequenceConstruct", ["scores"], ["logits"]))
    out = helper.make_tensor_sequence_value_info("logits", TensorProto.FLOAT, None)
    return model(nodes, inits, [out])


def renamed_input():
    nodes, inits = [], []
    frames_to_logits(nodes, inits, 32)
    nodes[0].input[0] = "audio"
    return model(nodes, inits, [out_info("logits")], input_name="audio")


def two_outputs():
    # The logits come first; the second output, whose name sorts first,
    # holds the negated logits and would invert every choice if used.
    nodes, inits = [], []
    frames_to_logits(nodes, inits, 32, out="zz_logits")
    nodes.append(helper.make_node("Neg", ["zz_logits"], ["aa_negated"]))
    return model(nodes, inits, [out_info("zz_logits"), out_info("aa_negated")])


def ffn():
    rng = np.random.default_rng(7)
    hidden, inner, layers = 768, 3072, 12
    nodes, inits = [], []
    inits.append(numpy_helper.from_array(np.array([1, -1, FRAME], dtype=np.int64), "frame_shape"))
    inits.append(numpy_helper.from_array(
        (rng.standard_normal((FRAME, hidden)) / np.sqrt(FRAME)).astype(np.float32), "w_in"))
    inits.append(numpy_helper.from_array(
        (rng.standard_normal((hidden, inner)) / np.sqrt(hidden)).astype(np.float32), "w_up"))
    inits.append(numpy_helper.from_array(
        (rng.standard_normal((inner, hidden)) / np.sqrt(inner)).astype(np.float32), "w_down"))
    inits.append(numpy_helper.from_array(
        (rng.standard_normal((hidden, 32)) / np.sqrt(hidden)).astype(np.float32), "w_out"))
    nodes.append(helper.make_node("Reshape", ["input_values", "frame_shape"], ["frames"]))
    nodes.append(helper.make_node("MatMul", ["frames", "w_in"], ["h0"]))
    for i in range(layers):
        nodes.append(helper.make_node("MatMul", [f"h{i}", "w_up"], [f"u{i}"]))
        nodes.append(helper.make_node("Tanh", [f"u{i}"], [f"a{i}"]))
        nodes.append(helper.make_node("MatMul", [f"a{i}", "w_down"], [f"d{i}"]))
        nodes.append(helper.make_node("Tanh", [f"d{i}"], [f"h{i + 1}"]))
    nodes.append(helper.make_node("MatMul", [f"h{layers}", "w_out"], ["logits"]))
    return model(nodes, inits, [out_info("logits")])


MODELS = {
    "ctc32": lambda: ctc(32),
    "ctc40": lambda: ctc(40),
    "ctc16": lambda: ctc(16),
    "rank2": rank2,
    "rank4": rank4,
    "int64_output": int64_output,
    "empty_batch": empty_batch,
    "renamed_input": renamed_input,
    "sequence_output": sequence_output,
    "two_outputs": two_outputs,
    "ffn": ffn,
}


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: make_models.py OUTDIR [NAME ...]")
    outdir = sys.argv[1]
    names = sys.argv[2:] or [n for n in MODELS if n != "ffn"]
    os.makedirs(outdir, exist_ok=True)
    for name in names:
        final = os.path.join(outdir, name + ".onnx")
        if os.path.exists(final):
            continue
        tmp = f"{final}.{os.getpid()}.tmp"
        onnx.save(MODELS[name](), tmp)
        os.replace(tmp, final)


if __name__ == "__main__":
    main()
