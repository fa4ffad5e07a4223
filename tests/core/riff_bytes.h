// Reader tests: RIFF/RF64 layouts built byte by byte, and a fixture that writes them to files
// and runs a reader on them with its standard error captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/proc.h"

/// v as `bytes` little-endian bytes.
inline std::string le(uint64_t v, int bytes) {
    std::string s;
    for (int k = 0; k < bytes; k++) s += static_cast<char>(v >> (8 * k));
    return s;
}

/// A chunk with its true size and the pad byte of an odd body.
inline std::string chunk(const std::string &id, const std::string &body) {
    std::string s = id + le(body.size(), 4) + body;
    if (body.size() & 1) s += '\0';
    return s;
}

/// A chunk header with a declared size that need not match what follows.
inline std::string chunk_header(const std::string &id, uint32_t size) {
    return id + le(size, 4);
}

/// The 16-byte body of a format chunk.
inline std::string fmt_body(unsigned tag, unsigned channels, uint32_t rate, unsigned bits) {
    unsigned align = channels * bits / 8;
    return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(static_cast<uint64_t>(rate) * align, 4) +
           le(align, 2) + le(bits, 2);
}

template <typename Record, int (*Read)(const char *, Record *)>
class ReaderTest : public ::testing::Test {
  protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    /// Writes the bytes to a new file of the test's folder; returns its path.
    std::string put(const std::string &bytes) {
        std::string path = dir + "/f" + std::to_string(serial++) + ".wav";
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    /// The reader with its standard error captured into *err.
    int read(const std::string &path, Record *r, std::string *err) {
        ::testing::internal::CaptureStderr();
        int rc = Read(path.c_str(), r);
        *err = ::testing::internal::GetCapturedStderr();
        return rc;
    }
    std::string dir;
    int serial = 0;
};
