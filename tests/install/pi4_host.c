/* Smallest host of the PI4 library: reads a WAV recording with the library's reader and
 * prints the message of every PI4 transmission in it, one per line. */
#include <stdio.h>

#include "core/wavread.h"
#include "pi4/pi4pipe.h"

enum { MAX_SPOTS = 8 };

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE.wav\n", argv[0]);
        return 2;
    }
    wav_audio audio;
    if (wav_read(argv[1], &audio) != 0) return 1;
    ql_params params;
    ql_params_default(&params);
    ql_spot spots[MAX_SPOTS];
    const int n = ql_pi4_decode(audio.samples, audio.count, audio.rate, &params, spots, MAX_SPOTS);
    for (int k = 0; k < n; k++) printf("%.1f %.0f %s\n", spots[k].dt, spots[k].freq, spots[k].call);
    wav_free(&audio);
    return n > 0 ? 0 : 1;
}
