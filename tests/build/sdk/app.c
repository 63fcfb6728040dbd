/* An outside C program built against an installed voicekit with pkg-config:
 *   cc app.c $(pkg-config --cflags --libs voice_changer noise_suppressor echo_canceller)
 * It runs an instance of each library with an engine of its own whose masks
 * pass the signal, and checks that an impulse comes out 384 samples later.
 * Exit status 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include <voicekit/echo_canceller.h>
#include <voicekit/noise_suppressor.h>
#include <voicekit/voice_changer.h>

/* The engine: hidden and cell state 0; every mask logit large, except the
 * echo canceller's magnitude mask (its third plane), which is very small:
 * masks 1, 1, 0 pass the microphone. */
static float state[384], logits[3 * 257 * 8];
static NnOutputs outputs;

static int open_raw(NnEngine* e, int32_t h, int32_t n, const NnInputConfig* c, uint32_t* handle) {
    (void)e, (void)h, (void)n, (void)c;
    *handle = 1;
    return 0;
}
static int init_raw(NnEngine* e, uint32_t h, int32_t a, int32_t b, int32_t c, int32_t d, int32_t one) {
    (void)e, (void)h, (void)a, (void)b, (void)c, (void)d, (void)one;
    return 0;
}
static NnOutputs* forward(NnEngine* e, uint32_t h, NnTensorRef* refs) {
    (void)e, (void)h, (void)refs;
    return &outputs;
}
static int close_raw(NnEngine* e, uint32_t h) {
    (void)e, (void)h;
    return 0;
}

static int impulse_at_delay(const char* what, const int16_t* out, int16_t height) {
    for (int n = 0; n < 1024; ++n) {
        const int expected = n == 384 ? height : 0;
        const int difference = out[n] - expected;
        if (difference > 1 || difference < -1) {
            printf("%s: sample %d is %d, expected %d\n", what, n, out[n], expected);
            return 0;
        }
    }
    return 1;
}

int main(void) {
    NnEngineOps ops;
    memset(&ops, 0, sizeof ops);
    ops.nn_open_raw = open_raw;
    ops.nn_init_raw = init_raw;
    ops.nn_forward = forward;
    ops.nn_close_raw = close_raw;
    NnEngine engine = {&ops};
    for (int i = 0; i < 3 * 257 * 8; ++i) logits[i] = i < 2 * 257 * 8 ? 100.0f : -100.0f;
    outputs.out[0] = state;
    outputs.out[1] = state;
    outputs.out[2] = logits;

    int16_t in[1024] = {0}, silence[1024] = {0}, out[1024];
    in[0] = 10000;
    int ok = 1;

    VcInstance* vc = vc_create();
    ok = ok && vc && vc_process_block(vc, in, out, "none") == VC_OK && impulse_at_delay("voice_changer", out, 10000);
    vc_destroy(vc);

    /* Mix 0 gives the input alone. */
    NsStatus ns_status = NS_ERR_ARGUMENT;
    NsInstance* ns = ns_create(&engine, 0, 0, 0, 0, 0, NS_SYNTHESIS_DESIGNED, &ns_status);
    ok = ok && ns && ns_status == NS_OK && ns_process_block(ns, in, out, 0) == NS_OK &&
         impulse_at_delay("noise_suppressor", out, 10000);
    ns_destroy(ns);

    AecStatus aec_status = AEC_ERR_ARGUMENT;
    AecInstance* aec = aec_create(&engine, 0, 0, 0, 0, 0, &aec_status);
    ok = ok && aec && aec_status == AEC_OK && aec_process_block(aec, in, silence, out) == AEC_OK &&
         impulse_at_delay("echo_canceller", out, 10000);
    aec_destroy(aec);

    printf("%s\n", ok ? "app: all checks passed" : "app: FAILED");
    return ok ? 0 : 1;
}
