// Block length of the PI4 search over long recordings, from the environment.
#include "pi4/pi4blocks.h"

#include <cmath>
#include <cstdlib>

double pi4_block_seconds(double fallback_s) {
    if (const char *env = std::getenv("QL_PI4_BLOCK_S")) {
        char *end = nullptr;
        const double v = std::strtod(env, &end);
        if (end != env && *end == '\0' && v >= 60 && v <= 1e7) return std::floor(v);
    }
    return fallback_s;
}
