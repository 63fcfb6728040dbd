/*
 * The smallest WAV reader and writer the examples need: 16-bit PCM, mono,
 * 16 kHz, the format the libraries process. Real programs use a sound-file
 * library (voxproc uses libsndfile) and convert other rates and channel
 * counts first.
 */
#ifndef VOICEKIT_EXAMPLE_WAV_FILE_H
#define VOICEKIT_EXAMPLE_WAV_FILE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXAMPLE_RATE_HZ 16000

static uint32_t wav_u32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t wav_u16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }

/* Reads a 16 kHz mono 16-bit WAV file into a new array (free() it).
 * Returns the number of samples, or -1 after printing what is wrong. */
static long wav_read(const char* path, int16_t** samples) {
    FILE* f = fopen(path, "rb");
    unsigned char header[12], chunk[8], fmt[16];
    int have_format = 0;
    if (!f) {
        perror(path);
        return -1;
    }
    if (fread(header, 1, 12, f) != 12 || memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVE", 4) != 0) {
        fprintf(stderr, "%s: not a WAV file\n", path);
        fclose(f);
        return -1;
    }
    while (fread(chunk, 1, 8, f) == 8) {
        const uint32_t size = wav_u32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            if (fread(fmt, 1, 16, f) != 16) break;
            if (wav_u16(fmt) != 1 || wav_u16(fmt + 2) != 1 || wav_u32(fmt + 4) != EXAMPLE_RATE_HZ ||
                wav_u16(fmt + 14) != 16) {
                fprintf(stderr, "%s: not 16-bit PCM, mono, 16 kHz\n", path);
                fclose(f);
                return -1;
            }
            have_format = 1;
            if (fseek(f, (long)(size - 16 + (size & 1)), SEEK_CUR) != 0) break;
        } else if (memcmp(chunk, "data", 4) == 0 && have_format) {
            const long count = (long)(size / 2);
            long i;
            unsigned char* bytes = (unsigned char*)malloc(size ? size : 1);
            *samples = (int16_t*)malloc(((size_t)count + 1) * sizeof(int16_t));
            if (!bytes || !*samples || fread(bytes, 1, size, f) != size) {
                fprintf(stderr, "%s: cannot read its audio\n", path);
                free(bytes);
                free(*samples);
                fclose(f);
                return -1;
            }
            for (i = 0; i < count; ++i) (*samples)[i] = (int16_t)wav_u16(bytes + 2 * i);
            free(bytes);
            fclose(f);
            return count;
        } else if (fseek(f, (long)(size + (size & 1)), SEEK_CUR) != 0) {
            break;
        }
    }
    fprintf(stderr, "%s: no 16 kHz mono audio found\n", path);
    fclose(f);
    return -1;
}

static void wav_put32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v, p[1] = (unsigned char)(v >> 8), p[2] = (unsigned char)(v >> 16),
    p[3] = (unsigned char)(v >> 24);
}

/* Writes `count` samples as a 16 kHz mono 16-bit WAV file. Returns 0, or -1
 * after printing what is wrong. */
static int wav_write(const char* path, const int16_t* samples, long count) {
    unsigned char header[44] = {0};
    FILE* f = fopen(path, "wb");
    long i;
    int ok;
    if (!f) {
        perror(path);
        return -1;
    }
    memcpy(header, "RIFF", 4);
    wav_put32(header + 4, (uint32_t)(36 + 2 * count));
    memcpy(header + 8, "WAVEfmt ", 8);
    wav_put32(header + 16, 16); /* fmt chunk size */
    header[20] = 1;             /* PCM */
    header[22] = 1;             /* mono */
    wav_put32(header + 24, EXAMPLE_RATE_HZ);
    wav_put32(header + 28, 2 * EXAMPLE_RATE_HZ); /* bytes per second */
    header[32] = 2;                              /* bytes per frame */
    header[34] = 16;                             /* bits per sample */
    memcpy(header + 36, "data", 4);
    wav_put32(header + 40, (uint32_t)(2 * count));
    ok = fwrite(header, 1, 44, f) == 44;
    for (i = 0; ok && i < count; ++i) {
        const unsigned char bytes[2] = {(unsigned char)(samples[i] & 0xff), (unsigned char)((uint16_t)samples[i] >> 8)};
        ok = fwrite(bytes, 1, 2, f) == 2;
    }
    if (fclose(f) != 0) ok = 0;
    if (!ok) fprintf(stderr, "%s: write failed\n", path);
    return ok ? 0 : -1;
}

#endif
