/*
 * change_voice: a 16 kHz mono WAV file in one of the voice changer's voices.
 *
 *   cc change_voice.c $(pkg-config --cflags --libs voice_changer) -o change_voice
 *   ./change_voice robot in.wav out.wav
 *
 * The library says which voices there are (vc_voice_name) and where each
 * one's output lines up with its input (vc_voice_delay_samples: 384 samples,
 * 940 for "uncle"); the program drops that many samples at the start and
 * feeds silence after the end until the whole input has come out.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <voicekit/voice_changer.h>

#include "wav_file.h"

static int is_voice(const char* name) {
    int v;
    for (v = 0; v < vc_voice_count(); ++v) {
        if (strcmp(name, vc_voice_name(v)) == 0) return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    int16_t *in = NULL, *out = NULL;
    int16_t block_in[VC_BLOCK_SAMPLES], block_out[VC_BLOCK_SAMPLES];
    long count, first, i;
    int v, delay, result = 1;
    VcInstance* vc;
    if (argc != 4 || !is_voice(argv[1])) {
        fprintf(stderr, "usage: %s VOICE in.wav out.wav (16 kHz mono 16-bit); voices:", argv[0]);
        for (v = 0; v < vc_voice_count(); ++v) fprintf(stderr, " %s", vc_voice_name(v));
        fprintf(stderr, "\n");
        return 2;
    }
    count = wav_read(argv[2], &in);
    if (count < 0) return 1;
    delay = vc_voice_delay_samples(argv[1]);
    vc = vc_create();
    out = (int16_t*)malloc(((size_t)count + 1) * sizeof(int16_t));
    if (!vc || !out) {
        fprintf(stderr, "out of memory\n");
    } else {
        for (first = 0; first < count + delay; first += VC_BLOCK_SAMPLES) {
            for (i = 0; i < VC_BLOCK_SAMPLES; ++i) block_in[i] = first + i < count ? in[first + i] : 0;
            vc_process_block(vc, block_in, block_out, argv[1]);
            for (i = 0; i < VC_BLOCK_SAMPLES; ++i) {
                const long n = first + i - delay;
                if (n >= 0 && n < count) out[n] = block_out[i];
            }
        }
        if (wav_write(argv[3], out, count) == 0) {
            printf("%s: %ld samples in the voice \"%s\" into %s\n", argv[2], count, argv[1], argv[3]);
            result = 0;
        }
    }
    vc_destroy(vc);
    free(in);
    free(out);
    return result;
}
