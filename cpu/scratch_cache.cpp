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

ScratchCache::ScratchCache(Limits limits) : limits_(limits) {}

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
    void* data = Allocate(capacity);
    return ScratchBlock(this, data, capacity);
}

void ScratchCache::Give(void* data, std::size_t capacity)
{
    std::vector<Idle> evicted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back({data, capacity, std::chrono::steady_clock::now()});
        idleBytes_ += capacity;
        while (!idle_.empty() && (idle_.size() > limits_.maxBlocks || idleBytes_ > limits_.maxBytes)) {
            evicted.push_back(idle_.front());
            idleBytes_ -= idle_.front().capacity;
            idle_.erase(idle_.begin());
        }
        if (!idle_.empty() && !stopping_ && !reaping_) {
            try {
                // A reaper that has ended has let go of the lock for good.
                if (reaper_.joinable())
                    reaper_.join();
                reaper_ = std::thread([this] { Reap(); });
                reaping_ = true;
            } catch (const std::system_error&) {
                // No thread to free them later: keep nothing.
                evicted.insert(evicted.end(), idle_.begin(), idle_.end());
                idle_.clear();
                idleBytes_ = 0;
            }
        }
    }
    FreeIdle(evicted);
}

// Frees blocks idle for longer than the limit; ends when none is left, and
// is joined by the next Give that starts one or by the destructor, so no
// thread runs this code once the module is unloaded.
void ScratchCache::Reap()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && !idle_.empty()) {
        const auto due = idle_.front().since + limits_.idleTime;
        if (wake_.wait_until(lock, due) == std::cv_status::no_timeout)
            continue;
        std::vector<Idle> expired;
        const auto now = std::chrono::steady_clock::now();
        auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                          [&](const Idle& b) { return b.since + limits_.idleTime <= now; });
        expired.assign(idle_.begin(), keep);
        idle_.erase(idle_.begin(), keep);
        for (const Idle& b : expired)
            idleBytes_ -= b.capacity;
        lock.unlock();
        FreeIdle(expired);
        lock.lock();
    }
    reaping_ = false;
}

void ScratchCache::Release()
{
    std::vector<Idle> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(idle_);
        idleBytes_ = 0;
    }
    wake_.notify_all();
    FreeIdle(all);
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
