#pragma once
// A zero-filled byte buffer that starts on a page boundary. The kernel copies file and socket
// data into such a buffer several times faster on some processors than into one that starts
// where the heap puts it, 16 bytes past a page.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

class AlignedBuffer {
public:
    static constexpr size_t alignment = 4096;

    AlignedBuffer() = default;
    explicit AlignedBuffer(size_t size)
        : m_data(static_cast<char*>(std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)))
        , m_size(size)
    {
        if (size > 0 && !m_data)
            throw std::bad_alloc();
        if (size > 0)
            std::memset(m_data.get(), 0, size);
    }

    AlignedBuffer(AlignedBuffer&& other) noexcept : m_data(std::move(other.m_data)), m_size(std::exchange(other.m_size, 0)) {}
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept
    {
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
        return *this;
    }

    char* data() noexcept { return m_data.get(); }
    const char* data() const noexcept { return m_data.get(); }
    size_t size() const noexcept { return m_size; }

private:
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, Free> m_data;
    size_t m_size = 0;
};
