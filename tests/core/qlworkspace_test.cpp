// The workspace of large arrays: what it keeps, what it hands out again, and what it frees.
#include "core/qlworkspace.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/qlbb.h"
#include "core/qlparallel.h"

namespace {
constexpr size_t BIG = QL_LARGE_BYTES + 4096;
} // namespace

TEST(QlWorkspace, ScopeHandsAFreedLargeArrayToTheNextRequestAndFreesItAtTheEnd) {
    {
        ql_workspace_scope scope;
        void *a = ql_fft_malloc(BIG);
        ASSERT_NE(a, nullptr);
        std::memset(a, 1, 4096);
        ql_fft_free(a);
        EXPECT_EQ(ql_workspace_kept(), BIG);
        void *b = ql_fft_malloc(BIG - 1024); // a smaller request fits the kept array
        EXPECT_EQ(b, a);
        EXPECT_EQ(ql_workspace_kept(), 0u);
        ql_fft_free(b);
        EXPECT_EQ(ql_workspace_kept(), BIG);
    }
    EXPECT_EQ(ql_workspace_kept(), 0u);
}

TEST(QlWorkspace, KeepsOnlyLargeArraysAndOnlyInsideAScope) {
    ql_fft_free(ql_fft_malloc(BIG));
    EXPECT_EQ(ql_workspace_kept(), 0u);
    ql_workspace_scope scope;
    ql_fft_free(ql_fft_malloc(QL_LARGE_BYTES - 1));
    EXPECT_EQ(ql_workspace_kept(), 0u);
    void *outside = fftw_malloc(BIG); // not from the workspace: freed, never kept
    ql_fft_free(outside);
    EXPECT_EQ(ql_workspace_kept(), 0u);
}

TEST(QlWorkspace, LiveArraysAreNeverLentTwiceAndALargerRequestReplacesSmallerOnes) {
    ql_workspace_scope scope;
    void *a = ql_fft_malloc(BIG), *b = ql_fft_malloc(BIG);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    ql_fft_free(a);
    void *c = ql_fft_malloc(BIG);
    EXPECT_EQ(c, a);
    EXPECT_NE(c, b);
    ql_fft_free(b);
    ql_fft_free(c);
    EXPECT_EQ(ql_workspace_kept(), 2 * BIG);
    void *d = ql_fft_malloc(2 * BIG); // holds more than either: both go, one new array
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ql_workspace_kept(), 0u);
    ql_fft_free(d);
    EXPECT_EQ(ql_workspace_kept(), 2 * BIG);
}

TEST(QlWorkspace, ArrayLentInsideAScopeIsFreedWhenReturnedAfterIt) {
    void *a;
    {
        ql_workspace_scope scope;
        a = ql_fft_malloc(BIG);
        ASSERT_NE(a, nullptr);
    }
    ql_fft_free(a); // the sanitizer build sees a leak or a double free here
    EXPECT_EQ(ql_workspace_kept(), 0u);
    ql_workspace_scope again;
    ql_fft_free(ql_fft_malloc(QL_LARGE_BYTES));
    EXPECT_EQ(ql_workspace_kept(), QL_LARGE_BYTES); // the slot of a was freed with it
}

TEST(QlWorkspace, ThreadsTakeAndReturnArraysConcurrently) {
    ql_workspace_scope scope;
    const int n = 64;
    std::vector<void *> got(n);
    ql_parallel_for(n, 8, [&](int i) {
        void *p = ql_fft_malloc(BIG);
        std::memset(p, i, 64);
        got[static_cast<size_t>(i)] = p;
        ASSERT_EQ(static_cast<unsigned char *>(p)[63], static_cast<unsigned char>(i));
        ql_fft_free(p);
        ql_fft_free(ql_fft_malloc(1024));
    });
    for (void *p : got) EXPECT_NE(p, nullptr);
    EXPECT_LE(ql_workspace_kept(), 8 * BIG);
    EXPECT_GE(ql_workspace_kept(), BIG);
}
