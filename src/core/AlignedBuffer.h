#pragma once
// A zero-filled byte buffer that starts on a page boundary. The kernel copies file and socket
// data into such a buffer several times faster on some processors than into one that starts
// where the heap puts it, 16 bytes past a page.
//
// A large buffer is mapped from the system and unmapped when it goes. From the heap, freed
// buffers of this size would raise the allocator's threshold for mapping and then stay in the
// arenas of every connection thread that once held one: the server's memory would grow with
// the number of threads rather than with the buffers in use.

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <utility>

class AlignedBuffer {
public:
    static constexpr size_t alignment = 4096;
    // From this size on the buffer is mapped.
    static constexpr size_t mappedFrom = 64 * 1024;

    AlignedBuffer() = default;
    explicit AlignedBuffer(size_t size)
        : m_size(size)
        , m_allocated((size + alignment - 1) / alignment * alignment)
    {
        if (size == 0)
            return;
        if (m_allocated >= mappedFrom) {
            // Mapped pages come zero-filled.
            void* pages = ::mmap(nullptr, m_allocated, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pages == MAP_FAILED)
                throw std::bad_alloc();
            m_data = static_cast<char*>(pages);
            return;
        }
        m_data = static_cast<char*>(std::aligned_alloc(alignment, m_allocated));
        if (!m_data)
            throw std::bad_alloc();
        std::memset(m_data, 0, size);
    }
    ~AlignedBuffer() { release(); }

    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    AlignedBuffer(AlignedBuffer&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
        , m_allocated(std::exchange(other.m_allocated, 0))
    {
    }
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept
    {
        if (this != &other) {
            release();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_allocated = std::exchange(other.m_allocated, 0);
        }
        return *this;
    }

    char* data() noexcept { return m_data; }
    const char* data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }

private:
    void release() noexcept
    {
        if (!m_data)
            return;
        if (m_allocated >= mappedFrom)
            ::munmap(m_data, m_allocated);
        else
            std::free(m_data);
        m_data = nullptr;
    }

    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_allocated = 0;
};
