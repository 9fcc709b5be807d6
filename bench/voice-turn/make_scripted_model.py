#!/usr/bin/python3
"""Writes the conversation model of the spoken-turn benchmark: the random-weight qwen2
model of the default conversation model's shape (tests/fixtures/make_tiny_gguf.py
--shape qwen2.5-1.5b, F16, to be quantized to Q4_K_M), whose replies are nevertheless
plain English sentences that end.

A purely random model writes gibberish without a full stop until its token limit, so
speech could start only at the end of a 512-token reply and every evaluation would run
to its limit. Here a few tokens are wired into a chain instead: each chain token's
embedding is one large value in a dimension of its own, and the output projection
(untied, as the quantizer then gives it the same Q6_K type the tied one has) maps that
dimension to the next token of the chain. After the prompt's last token (the line feed
of "<|im_start|>assistant\\n") a chat reply follows the reply chain to <|im_end|>; an
evaluation, whose grammar refuses the reply's first token, takes the second-best one,
which starts the evaluation chain: one valid evaluation JSON. Every other weight is
random, so each token costs what the real model's does.

Chain tokens take the place of some of the filler tokens at the end of the vocabulary;
each has a text no other token has (words the vocabulary already holds are joined to
the one before).

    make_scripted_model.py OUT.gguf [--seed N]

Run with /usr/bin/python3 and PYTHONPATH=third_party/llama/src/gguf-py.
"""

import argparse
import os
import re
import sys

import numpy as np
from gguf import GGUFWriter

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures"))
from make_tiny_gguf import CHATML, QWEN, SAMPLE_TEXT, Shape, bytes_to_unicode, tensor_data, tensors  # noqa: E402

# Two to three short sentences ending in a question, as the partner prompt asks.
REPLY = (
    "That sounds like a really lovely way to spend your weekend. I enjoy markets as well, "
    "especially early on sunny mornings when everything smells fresh! "
    "What did you buy there and will they open again soon?"
)
# One evaluation of a typical learner turn, in the grammar's exact layout.
EVALUATION = (
    '{"original": "Yesterday I goed to the market with my friend and we buyed some apples", '
    '"english": true, '
    '"native_alternative": "Yesterday my friend and I went to the market and bought a few apples", '
    '"corrected": "Yesterday I went to the market with my friend, and we bought some apples", '
    '"issues": [{"type": "grammar", "severity": "medium", "span": "goed", "suggestion": "went", '
    '"explanation": "Go has an irregular past tense."}]}'
)

SHAPE = Shape("qwen2", QWEN.layers, QWEN.embd, QWEN.ff, QWEN.heads, QWEN.kv_heads, QWEN.ctx, QWEN.vocab,
              QWEN.qkv_bias, False, QWEN.dtype)
SPIKE = 1000.0  # a chain token's embedding: far above what 28 random layers add
NEXT = 1.0  # the output weight toward a chain token's successor
SECOND = 0.5  # toward the evaluation's first token after the line feed: second best


# Roughly the qwen2 pre-tokenizer: contractions, words with one leading non-letter,
# digits, runs of other characters, line breaks, spaces.
PRE_TOKENIZER = re.compile(r"'s|'t|'re|'ve|'m|'ll|'d|[^\r\nA-Za-z0-9]?[A-Za-z]+|[0-9]| ?[^\sA-Za-z0-9]+[\r\n]*|\s*[\r\n]+|\s+")


def word_merges(texts, alphabet):
    """Merges that make every word-sized piece of the texts one token, as a real model's
    large vocabulary does for common English: each piece is built up from its first
    character. The tokenizer always applies the first merge it can, so the merges of
    pieces that start with a space come first (a word inside a sentence is then built
    whole before another piece's merge can split it), then the others, longest first
    (a short piece's merge would otherwise split the longer ones that contain it)."""
    encode = lambda s: "".join(alphabet[b] for b in s.encode())
    space = alphabet[ord(" ")]
    pieces = sorted(
        {encode(piece) for text in texts for piece in PRE_TOKENIZER.findall(text)},
        key=lambda piece: (False, len(piece), piece) if piece.startswith(space) else (True, -len(piece), piece),
    )
    merges, made = [], set(alphabet.values())
    for piece in pieces:
        for end in range(2, len(piece) + 1):
            if piece[:end] not in made:
                made.add(piece[:end])
                merges.append((piece[: end - 1], piece[end - 1]))
    return merges


def tokenize(text, alphabet, merges):
    """The tokens the model's tokenizer makes of the text: its pieces, each merged pair
    by pair, the first merge in the list first."""
    ranks = {pair: rank for rank, pair in enumerate(merges)}
    tokens = []
    for piece in PRE_TOKENIZER.findall(text):
        parts = [alphabet[b] for b in piece.encode()]
        while len(parts) > 1:
            rank, i = min((ranks.get((parts[i], parts[i + 1]), len(ranks)), i) for i in range(len(parts) - 1))
            if rank == len(ranks):
                break
            parts[i : i + 2] = [parts[i] + parts[i + 1]]
        tokens += parts
    return tokens


def chain_pieces(text, alphabet, merges, used):
    """The text as the tokenizer cuts it (so that a reply read back in the next prompt is
    the same tokens), each token used once: a token already used (in `used`, which gains
    them) is joined to the ones after it, so that every chain token has one successor."""
    chain, pending = [], ""
    for token in tokenize(text, alphabet, merges):
        pending += token
        if pending not in used:
            chain.append(pending)
            used.add(pending)
            pending = ""
    if pending:
        used.discard(chain[-1])
        chain[-1] += pending
        if chain[-1] in used:
            raise SystemExit(f"no token of its own for the end of {text!r}")
        used.add(chain[-1])
    return chain


def scripted_vocab(writer, size, corpus):
    """The byte-level vocabulary of the qwen shape with a word-level vocabulary of the
    corpus and the two chains. Returns (token count, id of the line feed, reply chain
    ids, evaluation chain ids, id of <|im_end|>)."""
    alphabet = bytes_to_unicode()
    tokens = [alphabet[b] for b in range(256)]
    merges = word_merges(corpus + [REPLY, EVALUATION], alphabet)
    tokens += [a + b for a, b in merges]
    ids = {token: i for i, token in enumerate(tokens)}
    chains, used = [], set()
    for text in (REPLY, EVALUATION):
        chain = []
        for piece in chain_pieces(text, alphabet, merges, used):
            if piece not in ids:
                ids[piece] = len(tokens)
                tokens.append(piece)
            chain.append(ids[piece])
        chains.append(chain)
    specials = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
    tokens += [f"[FILL{i}]" for i in range(size - len(tokens) - len(specials))]
    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre("qwen2")
    writer.add_token_list(tokens + specials)
    writer.add_token_types([1] * len(tokens) + [3] * len(specials))  # normal, control
    writer.add_token_merges([f"{a} {b}" for a, b in merges])
    writer.add_bos_token_id(size - 3)
    writer.add_eos_token_id(size - 1)
    writer.add_pad_token_id(size - 3)
    writer.add_add_bos_token(False)
    return size, ids[alphabet[ord("\n")]], chains[0], chains[1], size - 1


def write(path, seed, corpus):
    rng = np.random.default_rng(seed)
    shape = SHAPE
    writer = GGUFWriter(path, shape.arch)
    writer.add_name("quelvio scripted qwen2")
    writer.add_context_length(shape.ctx)
    writer.add_embedding_length(shape.embd)
    writer.add_feed_forward_length(shape.ff)
    writer.add_block_count(shape.layers)
    writer.add_head_count(shape.heads)
    writer.add_head_count_kv(shape.kv_heads)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_rope_freq_base(1000000.0)
    writer.add_file_type(1)
    n_vocab, line_feed, reply, evaluation, end = scripted_vocab(writer, shape.vocab, corpus)
    writer.add_chat_template(CHATML)

    # Which token follows which, and the dimension each chain token (and the line feed) owns.
    follows = [(line_feed, reply[0], NEXT), (line_feed, evaluation[0], SECOND)]
    for chain in (reply, evaluation):
        follows += [(a, b, NEXT) for a, b in zip(chain, chain[1:])] + [(chain[-1], end, NEXT)]
    owners = [line_feed] + reply + evaluation
    dimension = {token: i for i, token in enumerate(owners)}
    assert len(owners) < shape.embd

    layout = list(tensors(shape, n_vocab))
    for name, numpy_shape, kind in layout:
        dtype = np.float32 if kind != "weight" else shape.dtype
        nbytes = int(np.prod(numpy_shape)) * np.dtype(dtype).itemsize
        writer.add_tensor_info(name, numpy_shape, np.dtype(dtype), nbytes)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_ti_data_to_file()
    for name, numpy_shape, kind in layout:
        data = tensor_data(numpy_shape, kind, shape.dtype, rng)
        if name == "token_embd.weight":
            for token, d in dimension.items():
                data[token] = 0
                data[token, d] = SPIKE
        if name == "output.weight":
            for token in set(b for _, b, _ in follows):
                data[token] = 0
            for a, b, weight in follows:
                data[b, dimension[a]] = weight
        writer.write_tensor_data(data)
    writer.close()
    print(f"reply chain {len(reply)} tokens, evaluation chain {len(evaluation)} tokens")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--corpus", nargs="*", default=[], help="files whose words the vocabulary holds whole")
    args = parser.parse_args()
    corpus = [SAMPLE_TEXT] + [open(name, encoding="utf-8").read() for name in args.corpus]
    write(args.output, args.seed, corpus)
    return 0


if __name__ == "__main__":
    sys.exit(main())
