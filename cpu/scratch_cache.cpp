#include "cpu/scratch_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <system_error>

#include <sys/mman.h>

namespace prismatte {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

// Large blocks are aligned to 2 MiB and advised into huge pages: a first
// frame then faults a 1080p buffer in a few dozen faults, not thousands.
void* Allocate(std::size_t& bytes)
{
    if (bytes > SIZE_MAX - kHuge)
        throw std::bad_alloc();
    const std::size_t align = bytes >= kHuge ? kHuge : 64;
    bytes = (bytes + align - 1) / align * align;
    void* memory = nullptr;
    if (posix_memalign(&memory, align, bytes) != 0)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (align == kHuge)
        madvise(memory, bytes, MADV_HUGEPAGE); // advice only; 4 KiB pages still work
#endif
    return memory;
}

} // namespace

ScratchBlock::ScratchBlock(ScratchBlock&& other) noexcept
    : owner_(other.owner_), data_(other.data_), capacity_(other.capacity_)
{
    other.owner_ = nullptr;
    other.data_ = nullptr;
    other.capacity_ = 0;
}

ScratchBlock& ScratchBlock::operator=(ScratchBlock&& other) noexcept
{
    if (this != &other) {
        Return();
        owner_ = other.owner_;
        data_ = other.data_;
        capacity_ = other.capacity_;
        other.owner_ = nullptr;
        other.data_ = nullptr;
        other.capacity_ = 0;
    }
    return *this;
}

ScratchBlock::~ScratchBlock() { Return(); }

void ScratchBlock::Return()
{
    if (owner_ && data_)
        owner_->Give(data_, capacity_);
    owner_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
}

ScratchCache::ScratchCache(Limits limits) : limits_(limits)
{
    idle_.reserve(limits_.maxBlocks + 1); // Give never allocates
}

ScratchCache::~ScratchCache()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (reaper_.joinable())
        reaper_.join();
    FreeIdle(idle_);
}

ScratchBlock ScratchCache::Acquire(std::size_t bytes)
{
    if (bytes == 0)
        throw std::bad_alloc();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the reaper starts, so that it does not end at once.
        ++held_;
        if (!reaping_ && !stopping_) {
            // The reaper starts with the blocks' first use, where running out
            // of memory can still be reported; a system that will not start
            // a thread gets blocks that are not kept.
            try {
                if (reaper_.joinable())
                    reaper_.join(); // it has ended and let go of the lock
                reaper_ = std::thread([this] { Reap(); });
                reaping_ = true;
            } catch (const std::system_error&) {
            } catch (...) {
                --held_;
                throw;
            }
        }
        auto best = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if (it->capacity >= bytes && (best == idle_.end() || it->capacity < best->capacity))
                best = it;
        if (best != idle_.end()) {
            const Idle taken = *best;
            idle_.erase(best);
            idleBytes_ -= taken.capacity;
            return ScratchBlock(this, taken.data, taken.capacity);
        }
    }
    std::size_t capacity = bytes;
    try {
        void* data = Allocate(capacity);
        return ScratchBlock(this, data, capacity);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        --held_;
        wake_.notify_all();
        throw;
    }
}

// Runs in a block's destructor, so it must not throw: idle_ has room for one
// more block than the bound (reserved up front), and what does not stay is
// freed here, under the lock; that happens only when the cache is full.
void ScratchCache::Give(void* data, std::size_t capacity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    --held_;
    if (!reaping_ || stopping_) {
        std::free(data);
        return;
    }
    idle_.push_back({data, capacity, std::chrono::steady_clock::now()});
    idleBytes_ += capacity;
    while (!idle_.empty() && (idle_.size() > limits_.maxBlocks || idleBytes_ > limits_.maxBytes)) {
        std::free(idle_.front().data);
        idleBytes_ -= idle_.front().capacity;
        idle_.erase(idle_.begin());
    }
    wake_.notify_all();
}

// Frees blocks idle for longer than the limit; ends when no block is held or
// idle, and is joined by the next Acquire that starts one or by the
// destructor, so no thread runs this code once the module is unloaded. It
// frees under the lock, which allocates nothing; by then no render has
// wanted a block for a while.
void ScratchCache::Reap()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && (held_ > 0 || !idle_.empty())) {
        if (idle_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = idle_.front().since + limits_.idleTime;
        if (wake_.wait_until(lock, due) == std::cv_status::no_timeout)
            continue;
        const auto now = std::chrono::steady_clock::now();
        // Oldest first: the expired blocks lead.
        auto keep = idle_.begin();
        while (keep != idle_.end() && keep->since + limits_.idleTime <= now) {
            std::free(keep->data);
            idleBytes_ -= keep->capacity;
            ++keep;
        }
        idle_.erase(idle_.begin(), keep);
    }
    reaping_ = false;
}

void ScratchCache::Release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        FreeIdle(idle_);
        idleBytes_ = 0;
    }
    wake_.notify_all();
}

void ScratchCache::FreeIdle(std::vector<Idle>& blocks)
{
    for (const Idle& b : blocks)
        std::free(b.data);
    blocks.clear();
}

std::size_t ScratchCache::IdleBlocks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

std::size_t ScratchCache::IdleBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return idleBytes_;
}

ScratchCache& ScratchCache::Shared()
{
    // Three buffers each of two concurrent 4K float frames fit; idle blocks go
    // after a few seconds so an idle host does not sit on the memory.
    static ScratchCache cache({6, std::size_t{768} << 20, std::chrono::seconds(5)});
    return cache;
}

} // namespace prismatte
