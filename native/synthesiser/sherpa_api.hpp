#pragma once
// The part of the sherpa-onnx C API (version 1.13.8, 64-bit Linux) that the synthesiser
// uses, declared here instead of taken from the library's header, which its package
// does not ship. The declarations are copied from that version's header; the assertions
// below only keep them from drifting from the sizes and offsets read there. What catches a
// package of another version is the version the library itself reports: the engine
// refuses one whose version is not `sherpa_api_version` (and a test says so at once).

#include <cstddef>
#include <cstdint>

// The library version these declarations are written for.
inline constexpr const char* sherpa_api_version = "1.13.8";

extern "C" {

const char* SherpaOnnxGetVersionStr();

struct SherpaOnnxOfflineTtsVitsModelConfig {
    const char* model;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float noise_scale_w;
    float length_scale;
    const char* dict_dir;
};

struct SherpaOnnxOfflineTtsMatchaModelConfig {
    const char* acoustic_model;
    const char* vocoder;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float length_scale;
    const char* dict_dir;
};

struct SherpaOnnxOfflineTtsKokoroModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
    const char* dict_dir;
    const char* lexicon;
    const char* lang;
};

struct SherpaOnnxOfflineTtsKittenModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
};

struct SherpaOnnxOfflineTtsZipvoiceModelConfig {
    const char* tokens;
    const char* encoder;
    const char* decoder;
    const char* vocoder;
    const char* data_dir;
    const char* lexicon;
    float feat_scale;
    float t_shift;
    float target_rms;
    float guidance_scale;
};

struct SherpaOnnxOfflineTtsPocketModelConfig {
    const char* lm_flow;
    const char* lm_main;
    const char* encoder;
    const char* decoder;
    const char* text_conditioner;
    const char* vocab_json;
    const char* token_scores_json;
    int32_t voice_embedding_cache_capacity;
};

struct SherpaOnnxOfflineTtsSupertonicModelConfig {
    const char* duration_predictor;
    const char* text_encoder;
    const char* vector_estimator;
    const char* vocoder;
    const char* tts_json;
    const char* unicode_indexer;
    const char* voice_style;
};

struct SherpaOnnxOfflineTtsModelConfig {
    SherpaOnnxOfflineTtsVitsModelConfig vits;
    int32_t num_threads;
    int32_t debug;
    const char* provider;
    SherpaOnnxOfflineTtsMatchaModelConfig matcha;
    SherpaOnnxOfflineTtsKokoroModelConfig kokoro;
    SherpaOnnxOfflineTtsKittenModelConfig kitten;
    SherpaOnnxOfflineTtsZipvoiceModelConfig zipvoice;
    SherpaOnnxOfflineTtsPocketModelConfig pocket;
    SherpaOnnxOfflineTtsSupertonicModelConfig supertonic;
};

struct SherpaOnnxOfflineTtsConfig {
    SherpaOnnxOfflineTtsModelConfig model;
    const char* rule_fsts;
    int32_t max_num_sentences;
    const char* rule_fars;
    float silence_scale;
};

struct SherpaOnnxGeneratedAudio {
    const float* samples;
    int32_t n;
    int32_t sample_rate;
};

struct SherpaOnnxOfflineTts;

const SherpaOnnxOfflineTts* SherpaOnnxCreateOfflineTts(const SherpaOnnxOfflineTtsConfig* config);
void SherpaOnnxDestroyOfflineTts(const SherpaOnnxOfflineTts* tts);
const SherpaOnnxGeneratedAudio* SherpaOnnxOfflineTtsGenerate(const SherpaOnnxOfflineTts* tts,
                                                             const char* text, int32_t sid, float speed);
void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const SherpaOnnxGeneratedAudio* audio);

}  // extern "C"

static_assert(sizeof(void*) == 8, "the layout below is that of a 64-bit build");
static_assert(sizeof(SherpaOnnxOfflineTtsVitsModelConfig) == 56);
static_assert(sizeof(SherpaOnnxOfflineTtsMatchaModelConfig) == 56);
static_assert(sizeof(SherpaOnnxOfflineTtsKokoroModelConfig) == 64);
static_assert(offsetof(SherpaOnnxOfflineTtsKokoroModelConfig, length_scale) == 32);
static_assert(offsetof(SherpaOnnxOfflineTtsKokoroModelConfig, lang) == 56);
static_assert(sizeof(SherpaOnnxOfflineTtsModelConfig) == 416);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, num_threads) == 56);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, debug) == 60);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, provider) == 64);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, matcha) == 72);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, kokoro) == 128);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, kitten) == 192);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, zipvoice) == 232);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, pocket) == 296);
static_assert(offsetof(SherpaOnnxOfflineTtsModelConfig, supertonic) == 360);
static_assert(sizeof(SherpaOnnxOfflineTtsConfig) == 448);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, rule_fsts) == 416);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, max_num_sentences) == 424);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, rule_fars) == 432);
static_assert(offsetof(SherpaOnnxOfflineTtsConfig, silence_scale) == 440);
static_assert(sizeof(SherpaOnnxGeneratedAudio) == 16);
static_assert(offsetof(SherpaOnnxGeneratedAudio, n) == 8);
static_assert(offsetof(SherpaOnnxGeneratedAudio, sample_rate) == 12);
