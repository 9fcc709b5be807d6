#!/usr/bin/env bash
# A spoken turn in the real application, timed from the end of the learner's speech to the
# first reply sample handed to the audio output, with "Speak as the reply arrives" off, then on:
#   bench/voice-turn/run.sh            models (once), then both runs and the summary
#   bench/voice-turn/run.sh models     only make the models
#   bench/voice-turn/run.sh off|on     one run
# Needs build/quelvio and build/quelvio-service (scripts/build.sh). Run it alone on the
# machine's display server (see README.md: under flock /tmp/quelvio-e2e.lock, at the
# highest priority).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
what=${1:-all}
work=build/bench/voice-turn
mkdir -p "$work"

# The speech model: base-shaped (realistic compute), decoding every clip to one learner turn.
stt=$work/base-shaped.bin
if [[ ! -f $stt ]]; then
  /usr/bin/python3 tests/fixtures/make_tiny_whisper_model.py --base-shaped \
    --text " Yesterday I went to the market with my sister and we bought fresh vegetables, some bread and a big piece of cheese." \
    "$stt.part"
  mv "$stt.part" "$stt"
fi

# The voice model: bench/tts's (a tiny model padded to the published one's size, speaking
# at a real voice's pace: its 26-word text lasts 10 s), made the same way if absent.
tts_work=build/bench/tts/work
voice=$tts_work/model/kokoro-en-v0_19
if [[ ! -f $voice/model.onnx ]]; then
  text="Yesterday I went to the market with my sister, and we bought fresh vegetables, bread and cheese for the weekend. Then we walked along the river."
  cmake --build build --target tts_bench -j2 >/dev/null
  mkdir -p "$tts_work"
  /usr/bin/python3 tests/fixtures/make_tiny_kokoro.py "$tts_work/count" --samples-per-token 1
  tokens=$(build/bench/tts/tts_bench tokens "$tts_work/count/kokoro-en-v0_19" "$text")
  /usr/bin/python3 tests/fixtures/make_tiny_kokoro.py "$tts_work/model" \
    --samples-per-token $(((240000 + tokens - 1) / tokens)) --large-graph
  rm -rf "$tts_work/count"
fi

# The conversation model: the default model's shape, Q4_K_M, with replies that are
# sentences and a vocabulary of whole words (make_scripted_model.py). llama.cpp's quantize tool is shared with bench/llm:
# one of us builds it at a time.
llm=$work/scripted-q4_k_m.gguf
if [[ ! -f $llm ]]; then
  f16=$work/scripted-f16.gguf
  if [[ ! -f $f16 ]]; then
    # Whole-word tokens for the words of the service's prompts and the learner's turns.
    PYTHONPATH=third_party/llama/src/gguf-py /usr/bin/python3 bench/voice-turn/make_scripted_model.py "$f16.part" \
      --corpus service/core/prompts.cpp ui/core/engine.ts bench/voice-turn/spoken_turns.mjs bench/voice-turn/run.sh
    mv "$f16.part" "$f16"
  fi
  flock /tmp/llm-model.lock bash -c 'QUELVIO_LLAMA_TOOLS=1 scripts/build-llama.sh && cmake --build build/llama-tools -j2 --target llama-quantize >/dev/null'
  build/llama-tools/bin/llama-quantize "$f16" "$llm.part" Q4_K_M 2 >"$work/quantize.log" 2>&1
  mv "$llm.part" "$llm"
  rm -f "$f16"
fi
[[ $what == models ]] && exit 0

source bench/common/runner.sh
bench_require_built build/quelvio build/quelvio-service
one_run() {  # off | on
  echo "run with \"Speak as the reply arrives\" $1 at $(date -u '+%F %T UTC'); uptime:$(uptime)"
  QUELVIO_VOICE_BENCH_STT_MODEL="$root/$stt" QUELVIO_VOICE_BENCH_VOICE_DIR="$root/$voice" \
    QUELVIO_VOICE_BENCH_LLM_MODEL="$root/$llm" QUELVIO_VOICE_BENCH_SPEAK_AS_ARRIVES="$1" \
    QUELVIO_VOICE_BENCH_OUT="$root/$work/turns-$1.json" \
    bench_e2e "$root/build" bench/voice-turn/spoken_turns.mjs
}
case $what in
  off | on) one_run "$what"; node bench/voice-turn/summary.mjs "$work/turns-$what.json" ;;
  all)
    one_run off
    one_run on
    echo "ended at $(date -u '+%F %T UTC'); uptime:$(uptime)"
    node bench/voice-turn/summary.mjs "$work/turns-off.json" "$work/turns-on.json" | tee "$work/summary.md"
    ;;
  *) echo "usage: $0 [models|off|on]" >&2; exit 2 ;;
esac
