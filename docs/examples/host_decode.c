/* Example host of the decoder handle and the PI4 block decoder: reads a WAV recording and
 * feeds it as a live receiver would, decoding the last 60 s of audio every 15 s and reporting
 * what ended in the latest 15 s, so that each frame or transmission is printed once. */
#include <stdio.h>
#include <stdlib.h>

#include "core/wavread.h"
#include "pi4/pi4pipe.h"
#include "pipeline/qldec.h"

/* Moves an end position through the recording and runs two decoders on the same stretch of audio
   behind it: the handle on a float copy, ql_pi4_decode on the doubles themselves. Both report
   times from the start of that stretch, and main adds its offset to get recording times. The exit
   status is 0 if a row was printed, 1 if none was or the setup failed, and 2 for wrong usage. */
enum { MAX_RESULTS = 32 };
static const double BUFFER_S = 60.0;
static const double STEP_S = 15.0;

static const char *protocol_name(int32_t protocol) {
    switch (protocol) {
    case QL_PROTO_OPERA:
        return "OPERA";
    case QL_PROTO_QUILL_S:
        return "QUILL-S";
    case QL_PROTO_QUILL_L:
        return "QUILL-L";
    case QL_PROTO_PI4:
        return "PI4";
    default:
        return "?";
    }
}

/* Start and end (s from the recording start), SNR, frequency, mode, callsign, locator, and
 * " *" for a deep-search hit. */
static void print_row(double t_start, double t_end, double snr, double freq, int32_t protocol,
                      const char *call, const char *locator, int deep) {
    /* The separating space appears only when both callsign and locator are present. */
    printf("%6.1f %6.1f %4.0f %7.1f %-7s %s%s%s%s\n", t_start, t_end, snr, freq,
           protocol_name(protocol), call, call[0] && locator[0] ? " " : "", locator,
           deep ? " *" : "");
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s FILE.wav [CALLS]\n", argv[0]);
        return 2;
    }
    wav_audio audio;
    if (wav_read(argv[1], &audio) != 0) return 1;
    qldec_handle *dec = qldec_create(QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L);
    float *block = malloc((size_t)(BUFFER_S * audio.rate + 1) * sizeof *block);
    if (!dec || !block) {
        fprintf(stderr, "host_decode: out of memory\n");
        wav_free(&audio);
        qldec_destroy(dec);
        free(block);
        return 1;
    }
    /* A refused list of calls is reported, but decoding goes on. */
    if (argc == 3 && qldec_set_known(dec, argv[2]) < 0)
        fprintf(stderr, "host_decode: %s\n", qldec_error(dec));

    qldec_settings settings;
    qldec_settings_default(&settings);
    const long buffer_len = (long)(BUFFER_S * audio.rate);
    const long step_len = (long)(STEP_S * audio.rate);
    int spots = 0;
    /* The last step may be short: 100 s of audio gives ends at 15, 30, up to 90 and then 100 s,
       the last block covering 40 to 100 s. */
    for (long now = 0; now < audio.count;) {
        const long previous = now;
        now = now + step_len < audio.count ? now + step_len : audio.count;
        const long first = now > buffer_len ? now - buffer_len : 0;
        const int count = (int)(now - first);
        const double offset = (double)first / audio.rate;
        /* Only the audio added in this step, so that successive windows meet without gap or
           overlap. */
        const double window = (double)(now - previous) / audio.rate;

        for (int k = 0; k < count; k++) block[k] = (float)audio.samples[first + k];
        qldec_result results[MAX_RESULTS];
        const int n = qldec_decode_recent(dec, block, count, audio.rate, &settings, window, results,
                                          MAX_RESULTS);
        /* After an error the print loop runs zero times, and PI4 is still tried on this block. */
        if (n < 0)
            fprintf(stderr, "host_decode: %.1f s: %s\n", (double)now / audio.rate,
                    qldec_error(dec));
        for (int k = 0; k < n; k++) {
            const qldec_result *r = &results[k];
            print_row(offset + r->t_start, offset + r->t_end, r->snr, r->freq, r->protocol, r->call,
                      r->locator, r->deep);
            spots++;
        }

        ql_params params;
        ql_params_default(&params);
        /* The same window in seconds from the block start: 45 to 60 for a full block, 0 to 15 for
           the first one. */
        params.end_min = (double)count / audio.rate - window;
        params.end_max = (double)count / audio.rate;
        ql_spot pi4[MAX_RESULTS];
        const int m =
            ql_pi4_decode(audio.samples + first, count, audio.rate, &params, pi4, MAX_RESULTS);
        for (int k = 0; k < m; k++) {
            /* A PI4 spot is given its end by adding the fixed transmission length to its start. */
            print_row(offset + pi4[k].dt, offset + pi4[k].dt + ql_pi4_duration(), pi4[k].snr,
                      pi4[k].freq, pi4[k].protocol, pi4[k].call, pi4[k].locator, 0);
            spots++;
        }
    }
    qldec_destroy(dec);
    free(block);
    wav_free(&audio);
    return spots > 0 ? 0 : 1;
}
