// libFuzzer target of the two file readers: any byte string, written to a file, must be
// read or refused without a crash, a hang or an allocation larger than the file holds.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/iqread.h"
#include "core/wavread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = "/tmp/ql_readers_fuzz." + std::to_string(getpid()) + ".wav";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    wav_audio audio;
    if (wav_read(path.c_str(), &audio) == 0) wav_free(&audio);
    iq_capture capture;
    if (iq_read(path.c_str(), &capture) == 0) iq_free(&capture);
    return 0;
}
