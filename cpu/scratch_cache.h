// Frame-sized float buffers that outlive a frame. A stream of renders takes
// its buffers from here and gives them back, so after the first frame no
// render faults in (and the kernel zeroes) fresh pages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace prismatte {

class ScratchCache;

// One block of memory held by one render; returned to its cache when
// destroyed. Its contents are whatever the last holder left.
class ScratchBlock {
public:
    ScratchBlock() = default;
    ScratchBlock(ScratchBlock&& other) noexcept;
    ScratchBlock& operator=(ScratchBlock&& other) noexcept;
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;
    ~ScratchBlock();

    void* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }

private:
    friend class ScratchCache;
    ScratchBlock(ScratchCache* owner, void* data, std::size_t capacity)
        : owner_(owner), data_(data), capacity_(capacity)
    {
    }
    void Return();

    ScratchCache* owner_ = nullptr;
    void* data_ = nullptr;
    std::size_t capacity_ = 0;
};

class ScratchCache {
public:
    struct Limits {
        std::size_t maxBlocks;              // idle blocks kept
        std::size_t maxBytes;               // their total size
        std::chrono::milliseconds idleTime; // a block unused this long is freed
    };
    explicit ScratchCache(Limits limits);
    ~ScratchCache(); // frees every idle block; no block may still be held
    ScratchCache(const ScratchCache&) = delete;
    ScratchCache& operator=(const ScratchCache&) = delete;

    // A block of at least bytes (bytes > 0): the smallest idle one that fits,
    // else a new one. Throws std::bad_alloc.
    ScratchBlock Acquire(std::size_t bytes);

    // Frees every idle block now.
    void Release();

    std::size_t IdleBlocks() const;
    std::size_t IdleBytes() const;

    // The process's cache for renders; freed when the module unloads.
    static ScratchCache& Shared();

private:
    friend class ScratchBlock;
    struct Idle {
        void* data;
        std::size_t capacity;
        std::chrono::steady_clock::time_point since;
    };
    void Give(void* data, std::size_t capacity);
    void Reap();
    void FreeIdle(std::vector<Idle>& blocks);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Idle> idle_; // oldest first
    std::size_t idleBytes_ = 0;
    std::size_t held_ = 0; // blocks lent out
    bool stopping_ = false;
    bool reaping_ = false; // a reaper runs and will look at idle_ again
    std::thread reaper_; // runs while blocks are held or idle
};

} // namespace prismatte
