#include "host/frame_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>

namespace prismatte::host {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t Mapped(std::size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

// Frames freed lately, kept for the next buffer of the same size: the way of
// one frame through the host frees one buffer just before it needs another
// like it, and clearing memory already in place costs far less than the
// kernel faulting in and clearing fresh pages.
class Idle {
public:
    void* Take(std::size_t size)
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t i = 0; i < blocks_.size(); ++i)
            if (blocks_[i].size == size) {
                void* block = blocks_[i].data;
                bytes_ -= size;
                blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
                return block;
            }
        return nullptr;
    }
    // Keeps the block, or gives it back to the system when too much is kept.
    void Give(void* block, std::size_t size)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (blocks_.size() < kMaxBlocks && bytes_ + size <= kMaxBytes) {
                try {
                    blocks_.push_back({block, size});
                    bytes_ += size;
                    return;
                } catch (...) {
                }
            }
        }
        munmap(block, size);
    }

    void Release() noexcept
    {
        std::vector<Block> blocks;
        {
            std::lock_guard<std::mutex> hold(lock_);
            blocks.swap(blocks_);
            bytes_ = 0;
        }
        for (const Block& b : blocks)
            munmap(b.data, b.size);
    }

private:
    static constexpr std::size_t kMaxBlocks = 4;
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 30;
    struct Block {
        void* data;
        std::size_t size;
    };
    std::mutex lock_;
    std::vector<Block> blocks_;
    std::size_t bytes_ = 0;
};

Idle& Kept()
{
    static Idle* idle = new Idle; // outlives every static frame
    return *idle;
}

} // namespace

void* AllocateFrame(std::size_t bytes, bool clear)
{
    if (bytes < kHuge) {
        void* block = clear ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
        if (!block)
            throw std::bad_alloc();
        return block;
    }
    if (bytes > SIZE_MAX - 2 * kHuge)
        throw std::bad_alloc();
    const std::size_t size = Mapped(bytes);
    if (void* kept = Kept().Take(size)) {
        if (clear)
            std::memset(kept, 0, bytes);
        return kept;
    }
    // Mapped one huge page larger, then trimmed to a 2 MiB boundary.
    void* raw = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
    if (aligned > start)
        munmap(raw, aligned - start);
    if (const std::size_t tail = start + size + kHuge - (aligned + size))
        munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE); // advice only
#endif
    return reinterpret_cast<void*>(aligned);
}

void FreeFrame(void* block, std::size_t bytes) noexcept
{
    if (!block)
        return;
    if (bytes < kHuge)
        std::free(block);
    else
        Kept().Give(block, Mapped(bytes));
}

void ReleaseKeptFrames() noexcept { Kept().Release(); }

} // namespace prismatte::host
