// A fixture whose recordings live in a fresh temporary folder, removed after each test.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/proc.h"

class RecordingDirTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    /// Writes dir_/name (folders on the way made) with qlgen and the arguments; its path.
    std::string make(const std::string &name, std::vector<std::string> args) {
        const std::string path = dir_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        args.push_back(path);
        const proc_result r = run_program("qlgen", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    std::string dir_;
};
