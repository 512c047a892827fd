#include "host/frame_memory.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace prismatte::host {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t Mapped(std::size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

} // namespace

void* AllocateFrame(std::size_t bytes)
{
    if (bytes < kHuge) {
        void* block = std::calloc(bytes ? bytes : 1, 1);
        if (!block)
            throw std::bad_alloc();
        return block;
    }
    if (bytes > SIZE_MAX - 2 * kHuge)
        throw std::bad_alloc();
    // Mapped one huge page larger, then trimmed to a 2 MiB boundary.
    const std::size_t size = Mapped(bytes);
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
        munmap(block, Mapped(bytes));
}

} // namespace prismatte::host
