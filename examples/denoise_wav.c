/*
 * denoise_wav: removes background noise from a 16 kHz mono WAV file with the
 * noise suppressor's instance API and the shipped network.
 *
 *   cc denoise_wav.c $(pkg-config --cflags --libs voicekit) \
 *      -DVOICEKIT_MODEL_DIR="\"$(pkg-config --variable=modeldir voicekit)\"" -o denoise_wav
 *   ./denoise_wav noisy.wav clean.wav
 *
 * What a host has to get right, all shown here:
 *  - the engine: vox_engine_create with a model file, here the shipped
 *    ns_full.vxm, trained for the full synthesis that ns_create is asked for;
 *  - the warm-up: half a second of silence (8 blocks, outputs discarded)
 *    through a new instance before the first block of audio, as voxproc and
 *    the plug-ins do; from the network's starting state alone, speech that
 *    starts at the first sample is taken for noise for seconds;
 *  - blocks of NS_BLOCK_SAMPLES, the last one padded with silence;
 *  - the delay: output sample n carries input sample n - NS_DELAY_SAMPLES, so
 *    the first NS_DELAY_SAMPLES outputs are dropped, and
 *  - the tail: silence is fed after the input until every input sample has
 *    come out, so the output has the input's length and lines up with it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <voicekit/noise_suppressor.h>
#include <voicekit/vox_engine.h>

#include "wav_file.h"

#ifndef VOICEKIT_MODEL_DIR
#error "define VOICEKIT_MODEL_DIR: pkg-config --variable=modeldir voicekit"
#endif

enum { kMixPercent = 100 }; /* 100: the cleaned signal alone; 0: the input alone */
enum { kWarmUpBlocks = 8 };  /* 0.5 s of silence before the first block */

static int warm_up(NsInstance* ns) {
    int16_t silence[NS_BLOCK_SAMPLES], discarded[NS_BLOCK_SAMPLES];
    int b;
    memset(silence, 0, sizeof silence);
    for (b = 0; b < kWarmUpBlocks; ++b) {
        const NsStatus status = ns_process_block(ns, silence, discarded, kMixPercent);
        if (status != NS_OK) {
            fprintf(stderr, "ns_process_block failed in the warm-up: %s\n", ns_status_string(status));
            return -1;
        }
    }
    return 0;
}

static int denoise(NsInstance* ns, const int16_t* in, long count, int16_t* out) {
    /* Enough blocks for the input plus the delay, in and out. */
    const long blocks = (count + NS_DELAY_SAMPLES + NS_BLOCK_SAMPLES - 1) / NS_BLOCK_SAMPLES;
    int16_t block_in[NS_BLOCK_SAMPLES], block_out[NS_BLOCK_SAMPLES];
    long b, i;
    for (b = 0; b < blocks; ++b) {
        const long first = b * NS_BLOCK_SAMPLES;
        for (i = 0; i < NS_BLOCK_SAMPLES; ++i) block_in[i] = first + i < count ? in[first + i] : 0;
        const NsStatus status = ns_process_block(ns, block_in, block_out, kMixPercent);
        if (status != NS_OK) {
            fprintf(stderr, "ns_process_block failed: %s\n", ns_status_string(status));
            return -1;
        }
        /* Stream position first + i holds input sample first + i - delay. */
        for (i = 0; i < NS_BLOCK_SAMPLES; ++i) {
            const long n = first + i - NS_DELAY_SAMPLES;
            if (n >= 0 && n < count) out[n] = block_out[i];
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    const char* model = VOICEKIT_MODEL_DIR "/ns_full.vxm";
    char error[512];
    int16_t *in = NULL, *out = NULL;
    NsStatus status = NS_OK;
    int result = 1;
    if (argc == 5 && strcmp(argv[1], "--model") == 0) {
        model = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s [--model FILE.vxm] in.wav out.wav (16 kHz mono 16-bit)\n", argv[0]);
        return 2;
    }
    const long count = wav_read(argv[1], &in);
    if (count < 0) return 1;

    NnEngine* engine = vox_engine_create(model, error, sizeof error);
    if (!engine) {
        fprintf(stderr, "%s\n", error);
        free(in);
        return 1;
    }
    /* The five host values go to the engine's nn_open_raw and nn_init_raw;
     * the project's engine takes zeros. */
    NsInstance* ns = ns_create(engine, 0, 0, 0, 0, 0, NS_SYNTHESIS_FULL, &status);
    out = (int16_t*)malloc(((size_t)count + 1) * sizeof(int16_t));
    if (!ns) {
        fprintf(stderr, "ns_create failed: %s\n", ns_status_string(status));
    } else if (out && warm_up(ns) == 0 && denoise(ns, in, count, out) == 0 && wav_write(argv[2], out, count) == 0) {
        printf("%s: %ld samples cleaned into %s\n", argv[1], count, argv[2]);
        result = 0;
    }
    ns_destroy(ns); /* before the engine it uses */
    vox_engine_destroy(engine);
    free(in);
    free(out);
    return result;
}
