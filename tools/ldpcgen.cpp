// Writes the stored tables of the two QUILL LDPC codes (quill/qltables.cpp) to standard
// output, built with ldpc_build from seed 1: ldpcgen > quill/qltables.cpp
#include <cinttypes>
#include <cstdio>

#include "quill/ldpc.h"
#include "quill/qltables.h"

struct code_spec {
    const char *prefix;
    const char *name;
    int n, k;
};

// Values are printed 16 to a line into an unsigned char initializer, so each must lie in 0 to 255;
// a larger constant would be a narrowing error when the generated table is compiled.
static void print_bytes(const char *prefix, const char *table, const int *values, int count) {
    std::printf("\nconst unsigned char %s_%s[%d] = {", prefix, table, count);
    for (int i = 0; i < count; i++)
        std::printf("%s%d%s", i % 16 ? " " : "\n    ", values[i], i + 1 < count ? "," : "");
    std::printf("\n};\n");
}

static void print_code(const code_spec &spec, const ldpc_code &code) {
    int degrees[256], vars[256 * 32], edges = 0;
    // The variable lists are joined in check order with no separators, so CHECK_DEG is needed to
    // split CHECK_VAR again: degrees 3 and 4 put the first check at entries 0 to 2 and the second
    // at 3 to 6.
    for (int c = 0; c < code.m; c++) {
        degrees[c] = code.check_deg[c];
        for (int t = 0; t < code.check_deg[c]; t++) vars[edges++] = code.check_var[c][t];
    }
    std::printf("\n// %s code: n = %d, k = %d, %d edges, girth %d.\n", spec.name, code.n, code.k,
                edges, code.girth);
    print_bytes(spec.prefix, "CHECK_DEG", degrees, code.m);
    print_bytes(spec.prefix, "CHECK_VAR", vars, edges);
    std::printf("\nconst uint64_t %s_G[%d] = {", spec.prefix, code.k * 3);
    for (int i = 0; i < code.k; i++)
        std::printf("\n    0x%016" PRIx64 "u, 0x%016" PRIx64 "u, 0x%016" PRIx64 "u%s",
                    code.gen[i][0], code.gen[i][1], code.gen[i][2], i + 1 < code.k ? "," : "");
    std::printf("\n};\n");
    print_bytes(spec.prefix, "PIVOT", code.pivot, code.k);
}

int main() {
    static const code_spec specs[2] = {{"QLS", "Short", QLS_N, QLS_K},
                                       {"QLL", "Long", QLL_N, QLL_K}};
    static ldpc_code codes[2];
    for (int i = 0; i < 2; i++) {
        // Both codes are built before the first line is printed, so a failure writes nothing to
        // standard output. A generator row is printed as three 64-bit words, which limits n to
        // 192.
        if (ldpc_build(&codes[i], specs[i].n, specs[i].k, 3, 1) != 0 || codes[i].n > 192) {
            std::fprintf(stderr, "ldpcgen: cannot build the %d-bit code\n", specs[i].n);
            return 1;
        }
    }
    std::printf(
        "// Stored tables of the QUILL LDPC codes, made by ldpc_build with column weight 3\n"
        "// and seed 1. Generated file: regenerate with ldpcgen > quill/qltables.cpp\n"
        "// clang-format off\n"
        "#include \"quill/qltables.h\"\n");
    for (int i = 0; i < 2; i++) print_code(specs[i], codes[i]);
    std::printf("// clang-format on\n");
    return 0;
}
