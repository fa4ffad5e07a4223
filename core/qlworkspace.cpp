// Kept large arrays: one process-wide set of free arrays, and a few slots recording the arrays
// it has lent out, which a free finds without a lock, so that the many small frees of a decode
// cost no more than before.
#include "core/qlworkspace.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <fftw3.h>

namespace {

struct kept_array {
    void *p;
    size_t bytes;
};

// Large arrays lent out at once that the workspace takes back; one beyond them is freed.
constexpr int LENT_SLOTS = 16;

// An array joins the kept ones only from a lent slot, and a new one is lent only when none is
// kept that could serve it (the smaller are freed first), so that kept and lent arrays together
// never outnumber the slots: the kept list reserves room for them and a free never allocates.
struct workspace {
    workspace() { kept.reserve(LENT_SLOTS); }
    std::mutex lock;
    std::atomic<int> scopes{0};   // written under the lock
    std::vector<kept_array> kept; // free arrays, under the lock
    std::atomic<void *> lent[LENT_SLOTS] = {};
    size_t lent_bytes[LENT_SLOTS] = {}; // under the lock
};

workspace &the_workspace() {
    static workspace *w = new workspace; // never destroyed: arrays may be freed at exit
    return *w;
}

// Records p as lent (under the lock); an array without a free slot is not taken back.
void lend(workspace &w, void *p, size_t bytes) {
    for (int k = 0; k < LENT_SLOTS; k++)
        if (!w.lent[k].load()) {
            w.lent_bytes[k] = bytes;
            w.lent[k].store(p);
            return;
        }
}

void free_kept(workspace &w) {
    for (const kept_array &a : w.kept) fftw_free(a.p);
    w.kept.clear();
}

} // namespace

ql_workspace_scope::ql_workspace_scope() {
    workspace &w = the_workspace();
    std::lock_guard<std::mutex> hold(w.lock);
    w.scopes++;
}

ql_workspace_scope::~ql_workspace_scope() {
    workspace &w = the_workspace();
    std::lock_guard<std::mutex> hold(w.lock);
    if (--w.scopes == 0) free_kept(w);
}

void *ql_fft_malloc(size_t bytes) {
    workspace &w = the_workspace();
    if (bytes < QL_LARGE_BYTES || w.scopes.load() == 0) return fftw_malloc(bytes);
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.scopes.load() == 0) return fftw_malloc(bytes);
    auto best = w.kept.end();
    for (auto a = w.kept.begin(); a != w.kept.end(); ++a)
        if (a->bytes >= bytes && (best == w.kept.end() || a->bytes < best->bytes)) best = a;
    void *p;
    if (best != w.kept.end()) {
        p = best->p;
        bytes = best->bytes;
        w.kept.erase(best);
    } else {
        // None holds the request: the smaller ones go, so that what is kept stays within what
        // the decode holds at once.
        std::erase_if(w.kept, [&](const kept_array &a) {
            if (a.bytes >= bytes) return false;
            fftw_free(a.p);
            return true;
        });
        p = fftw_malloc(bytes);
        if (!p) return nullptr;
    }
    lend(w, p, bytes);
    return p;
}

void ql_fft_free(void *p) {
    if (!p) return;
    workspace &w = the_workspace();
    int slot = -1;
    for (int k = 0; k < LENT_SLOTS && slot < 0; k++)
        if (w.lent[k].load() == p) slot = k;
    if (slot < 0) {
        fftw_free(p);
        return;
    }
    std::lock_guard<std::mutex> hold(w.lock);
    w.lent[slot].store(nullptr);
    if (w.scopes.load() > 0)
        w.kept.push_back({p, w.lent_bytes[slot]});
    else
        fftw_free(p);
}

size_t ql_workspace_kept() {
    workspace &w = the_workspace();
    std::lock_guard<std::mutex> hold(w.lock);
    size_t sum = 0;
    for (const kept_array &a : w.kept) sum += a.bytes;
    return sum;
}
