// Memory for whole frames. A frame-sized buffer comes straight from the
// kernel in 2 MiB pages: it arrives zeroed without a pass over it, a 4K float
// frame faults in with a few dozen faults instead of tens of thousands, and
// it goes back to the system the moment it is freed.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace prismatte::host {

// bytes of zeroed memory; throws std::bad_alloc. Blocks under 2 MiB come
// from the heap.
void* AllocateFrame(std::size_t bytes);
// Frees a block of AllocateFrame with the size it was asked for.
void FreeFrame(void* block, std::size_t bytes) noexcept;

// An allocator over AllocateFrame whose elements start out as the memory
// holds them (zero when fresh), so sizing a buffer writes nothing.
template <typename T>
struct FrameAllocator {
    using value_type = T;
    FrameAllocator() = default;
    template <typename U>
    FrameAllocator(const FrameAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(AllocateFrame(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { FreeFrame(p, n * sizeof(T)); }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const FrameAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const FrameAllocator<U>&) const noexcept
    {
        return false;
    }
};

template <typename T>
using FrameVector = std::vector<T, FrameAllocator<T>>;

} // namespace prismatte::host
