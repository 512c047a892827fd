// Memory for whole frames. A frame-sized buffer is mapped in 2 MiB pages, so
// a 4K float frame faults in with a few dozen faults instead of tens of
// thousands; a few freed ones are kept and handed out again for the next
// buffer of the same size, since on the way of a frame through the host one
// goes just before another like it is needed.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace prismatte::host {

// bytes of zeroed memory; throws std::bad_alloc. Blocks under 2 MiB come
// from the heap. At most four freed frames (1 GiB) are kept. Without clear,
// a kept frame comes back as its last user left it: for callers that write
// every byte.
void* AllocateFrame(std::size_t bytes, bool clear = true);
// Frees a block of AllocateFrame with the size it was asked for.
void FreeFrame(void* block, std::size_t bytes) noexcept;
// Gives the kept frames back to the system, when no frame will follow.
void ReleaseKeptFrames() noexcept;

// An allocator over AllocateFrame whose elements start out as the memory
// holds them (zero, unless made with clear false), so sizing a buffer writes
// nothing more. All of them free alike, so they compare equal.
template <typename T>
struct FrameAllocator {
    using value_type = T;
    FrameAllocator() = default;
    explicit FrameAllocator(bool clearMemory) noexcept : clear(clearMemory) {}
    template <typename U>
    FrameAllocator(const FrameAllocator<U>& other) noexcept : clear(other.clear)
    {
    }
    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(AllocateFrame(n * sizeof(T), clear));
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
    bool clear = true;
};

template <typename T>
using FrameVector = std::vector<T, FrameAllocator<T>>;

} // namespace prismatte::host
