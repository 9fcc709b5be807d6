#!/usr/bin/env bash
# End of speech -> text for one 3.7 s spoken utterance, one encoder pass against two:
#   bench/stt/one_pass.sh [build-dir]      (default: build)
# The utterance is spoken by espeak-ng and resampled to 16 kHz by sox; the model is a
# generated one shaped like the base model (widths 512, 8 heads, 6 layers) whose fixed
# text is the sentence, so the decoder takes as many steps as for the real words.
# Run it on a quiet machine (nothing compiling); it prints the load beside the figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target stt_one_pass_bench -j2
work="$build/bench/stt/work"
mkdir -p "$work"
sentence="I would like a cup of tea and some toast, please."
model="$work/base-shaped-utterance.bin"
if [[ ! -f $model ]]; then
  /usr/bin/python3 "$root/tests/fixtures/make_tiny_whisper_model.py" --base-shaped --text " $sentence" "$model"
fi
espeak-ng -v en-us -s 150 -w "$work/utterance-22k.wav" "$sentence"
sox "$work/utterance-22k.wav" -r 16000 -c 1 -b 16 "$work/utterance.wav"
echo "load before: $(uptime)"
"$build/bench/stt/stt_one_pass_bench" "$model" "$work/utterance.wav" "$work" | tee "$work/one-pass.txt"
echo "load after:  $(uptime)"
