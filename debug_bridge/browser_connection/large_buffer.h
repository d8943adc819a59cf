#pragma once

// The receive buffer's memory for messages of tens of megabytes.

#include <cstddef>
#include <memory>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace bridge {

// Allocator for the receive buffer of a connection. A firmware upload arrives as one message of
// tens of megabytes, and on a virtual machine faulting in that much fresh memory page by page
// costs more than parsing it; large blocks therefore come straight from the system on huge-page
// boundaries, with huge pages requested, and go straight back when freed.
template <typename T>
struct large_buffer_allocator {
    using value_type = T;

    large_buffer_allocator() = default;
    template <typename U>
    large_buffer_allocator(const large_buffer_allocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
#ifdef __linux__
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= kLargeBytes) {
            const std::size_t length = round_up(bytes);
            // Map one huge page more than needed, then trim to an aligned block.
            void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED)
                throw std::bad_alloc();
            auto* base = static_cast<char*>(mapped);
            auto* aligned = reinterpret_cast<char*>(round_up(reinterpret_cast<std::size_t>(base)));
            if (aligned > base)
                ::munmap(base, static_cast<std::size_t>(aligned - base));
            const std::size_t tail =
                static_cast<std::size_t>(base + length + kHugePage - (aligned + length));
            if (tail > 0)
                ::munmap(aligned + length, tail);
            ::madvise(aligned, length, MADV_HUGEPAGE);
            return reinterpret_cast<T*>(aligned);
        }
#endif
        return std::allocator<T>().allocate(count);
    }

    void deallocate(T* pointer, std::size_t count) noexcept {
#ifdef __linux__
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= kLargeBytes) {
            ::munmap(pointer, round_up(bytes));
            return;
        }
#endif
        std::allocator<T>().deallocate(pointer, count);
    }

    // A peer may announce a frame of up to 2^63 bytes. Nothing larger than this machine's memory
    // can be received, so such a frame fails its connection (the buffer reports an overflow)
    // instead of an allocation failure escaping into the server loop.
    std::size_t max_size() const noexcept {
#ifdef __linux__
        static const std::size_t physical = [] {
            const long pages = ::sysconf(_SC_PHYS_PAGES);
            const long page = ::sysconf(_SC_PAGESIZE);
            return pages > 0 && page > 0
                       ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                       : std::allocator_traits<std::allocator<T>>::max_size({});
        }();
        return physical / sizeof(T);
#else
        return std::allocator_traits<std::allocator<T>>::max_size(std::allocator<T>());
#endif
    }

    friend bool operator==(const large_buffer_allocator&, const large_buffer_allocator&) {
        return true;
    }

  private:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    static constexpr std::size_t kLargeBytes = std::size_t{4} << 20;
    static std::size_t round_up(std::size_t n) {
        return (n + kHugePage - 1) & ~(kHugePage - 1);
    }
};

}  // namespace bridge
