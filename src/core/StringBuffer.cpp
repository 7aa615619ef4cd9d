#include "core/StringBuffer.h"

#include "core/Exception.h"
#include "core/String.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

std::atomic<StringBuffer::WarningSink> StringBuffer::s_sink { nullptr };

namespace {

// One thread's share of the buffer accounting. Only its thread writes the counts; the sums read
// them, hence relaxed atomics (a plain load and store, no locked instruction). Trivially
// destructible, so that buffers destroyed late in the thread's exit still find it.
struct ThreadCounts {
    std::atomic<long long> created { 0 };
    std::atomic<long long> live { 0 };
    // The thread's live count at which the total may pass the warning threshold: the sums are
    // only taken there.
    long long checkAt = 0;
    bool enrolled = false;
    bool retired = false;
    ThreadCounts* next = nullptr;
};

// The counts of every thread, and those of the threads that have ended.
struct Accounting {
    std::mutex lock;
    ThreadCounts* threads = nullptr; // guarded by lock
    long long retiredCreated = 0; // guarded by lock
    long long retiredLive = 0; // guarded by lock
    long long warnThreshold = 100; // guarded by lock

    // Under lock.
    long long created() const
    {
        long long sum = retiredCreated;
        for (const ThreadCounts* t = threads; t; t = t->next)
            sum += t->created.load(std::memory_order_relaxed);
        return sum;
    }
    long long live() const
    {
        long long sum = retiredLive;
        for (const ThreadCounts* t = threads; t; t = t->next)
            sum += t->live.load(std::memory_order_relaxed);
        return sum;
    }
};

// Never destroyed: buffers of static objects outlive every other static.
Accounting& accounting()
{
    static Accounting* instance = new Accounting;
    return *instance;
}

// At the thread's end its counts join the retired ones; later changes go there directly.
struct Retirement {
    ThreadCounts* counts;
    ~Retirement()
    {
        Accounting& all = accounting();
        std::lock_guard<std::mutex> guard(all.lock);
        for (ThreadCounts** link = &all.threads; *link; link = &(*link)->next) {
            if (*link == counts) {
                *link = counts->next;
                break;
            }
        }
        all.retiredCreated += counts->created.load(std::memory_order_relaxed);
        all.retiredLive += counts->live.load(std::memory_order_relaxed);
        counts->retired = true;
    }
};

ThreadCounts& threadCounts()
{
    thread_local ThreadCounts counts;
    if (!counts.enrolled) [[unlikely]] {
        counts.enrolled = true;
        {
            Accounting& all = accounting();
            std::lock_guard<std::mutex> guard(all.lock);
            counts.next = all.threads;
            all.threads = &counts;
        }
        thread_local Retirement retirement { &counts };
    }
    return counts;
}

void bump(std::atomic<long long>& counter, long long delta)
{
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

} // namespace

long long StringBuffer::createdCount()
{
    Accounting& all = accounting();
    std::lock_guard<std::mutex> guard(all.lock);
    return all.created();
}

long long StringBuffer::liveCount()
{
    Accounting& all = accounting();
    std::lock_guard<std::mutex> guard(all.lock);
    return all.live();
}

void StringBuffer::counted()
{
    ThreadCounts& counts = threadCounts();
    if (!counts.retired) [[likely]] {
        bump(counts.created, 1);
        bump(counts.live, 1);
        if (counts.live.load(std::memory_order_relaxed) < counts.checkAt) [[likely]]
            return;
    }
    // The sums: the total passes the threshold when this thread's count reaches the threshold
    // less the others' counts, as far as they are known now.
    Accounting& all = accounting();
    long long created, live;
    bool warn = false;
    {
        std::lock_guard<std::mutex> guard(all.lock);
        if (counts.retired) {
            all.retiredCreated++;
            all.retiredLive++;
        }
        created = all.created();
        live = all.live();
        if (live > all.warnThreshold) {
            all.warnThreshold += 100;
            warn = true;
        }
        if (!counts.retired)
            counts.checkAt = counts.live.load(std::memory_order_relaxed) + std::max(0LL, all.warnThreshold - live) + 1;
    }
    // Outside the lock: the sink builds strings of its own.
    if (warn) {
        if (WarningSink sink = s_sink.load()) {
            char text[128];
            snprintf(text, sizeof text, "StringBuffer: no = %lld existing = %lld", created, live);
            sink(text);
        }
    }
}

void StringBuffer::uncounted()
{
    ThreadCounts& counts = threadCounts();
    if (!counts.retired) [[likely]] {
        bump(counts.live, -1);
        return;
    }
    Accounting& all = accounting();
    std::lock_guard<std::mutex> guard(all.lock);
    all.retiredLive--;
}

StringBuffer::StringBuffer(int capacity, int increment)
    : m_capacity(capacity < 0 ? 0 : capacity)
    , m_increment(increment < 1 ? 16 : increment)
{
    // The default capacity is a promise of room, not a reason to take memory: an empty String
    // (every word slot of a command line starts as one) allocates nothing until it holds text.
    if (m_capacity > defaultCapacity)
        m_chars.reserve(m_capacity);
    counted();
}

// A null pointer gives an empty buffer here, whereas inserting one writes "<null>".
StringBuffer::StringBuffer(const char* text)
    : StringBuffer(std::string_view(text ? text : ""))
{
}

StringBuffer::StringBuffer(std::string_view text)
    : m_chars(text)
    , m_capacity(static_cast<int>(text.size()))
    , m_increment(16)
{
    counted();
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : m_chars(other.m_chars)
    , m_capacity(other.m_capacity)
    , m_increment(other.m_increment)
{
    counted();
}

// The source remains an object whose destructor will count down, so a move counts up like any
// other construction.
StringBuffer::StringBuffer(StringBuffer&& other) noexcept
    : m_chars(std::move(other.m_chars))
    , m_capacity(other.m_capacity)
    , m_increment(other.m_increment)
{
    // A moved-from std::string has an unspecified value; clearing it makes the source empty for
    // certain.
    other.m_chars.clear();
    counted();
}

StringBuffer::StringBuffer(const String& text)
    : StringBuffer(text.view())
{
}

// Assignment creates no object, so the totals stay as they are.
StringBuffer& StringBuffer::operator=(const StringBuffer& other)
{
    if (this != &other) {
        m_chars = other.m_chars;
        m_capacity = other.m_capacity;
        m_increment = other.m_increment;
    }
    return *this;
}

StringBuffer& StringBuffer::operator=(StringBuffer&& other) noexcept
{
    if (this != &other) {
        m_chars = std::move(other.m_chars);
        other.m_chars.clear();
        m_capacity = other.m_capacity;
        m_increment = other.m_increment;
    }
    return *this;
}

StringBuffer::~StringBuffer()
{
    uncounted();
}

int StringBuffer::charAt(int index) const
{
    if (index < 0 || index >= length())
        throw Exception("StringBuffer::charAt: index = %d, len = %d", index, length());
    return static_cast<signed char>(m_chars[index]);
}

void StringBuffer::setCharAt(int index, int byte)
{
    if (index < 0 || index >= length())
        throw Exception("StringBuffer::setCharAt: index = %d, len = %d", index, length());
    m_chars[index] = static_cast<char>(byte);
}

StringBuffer StringBuffer::substring(int begin, int end) const
{
    // begin equal to end is allowed, even at length(), and gives an empty buffer.
    if (begin < 0 || end < begin || end > length())
        throw Exception("StringBuffer::substring: beginIndex = %d, endIndex = %d, len = %d", begin, end, length());
    return StringBuffer(view().substr(begin, end - begin));
}

void StringBuffer::ensureCapacity(int extra)
{
    if (m_capacity - length() >= extra)
        return;
    while (m_capacity - length() < extra)
        m_capacity += m_increment;
    // Text that still fits where it is (a short one inside the buffer itself) takes no memory.
    if (static_cast<size_t>(length()) + static_cast<size_t>(extra) > m_chars.capacity())
        m_chars.reserve(static_cast<size_t>(m_capacity));
}

// A position outside the text moves to the nearer end instead of being refused, and a count of
// zero or less changes nothing.
void StringBuffer::insert(int index, const char* bytes, int offset, int count)
{
    if (count <= 0)
        return;
    if (index < 0)
        index = 0;
    if (index > length())
        index = length();
    ensureCapacity(count);
    m_chars.insert(static_cast<size_t>(index), bytes + offset, static_cast<size_t>(count));
}

void StringBuffer::insert(int index, char byte)
{
    insert(index, &byte, 0, 1);
}

void StringBuffer::insert(int index, long long value)
{
    char digits[24];
    int n = 0;
    // Negating as unsigned also works for the smallest long long, whose positive counterpart does
    // not fit the signed type.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    // Digits come out lowest first, and the loop runs once even for 0. -42 is collected as "24-"
    // and then inserted from the back.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[n++] = '-';
    for (int i = 0; i < n; ++i)
        insert(index + i, digits[n - 1 - i]);
}

void StringBuffer::insert(int index, int value)
{
    insert(index, static_cast<long long>(value));
}

void StringBuffer::insert(int index, const char* text)
{
    if (text == nullptr)
        text = "<null>";
    insert(index, text, 0, static_cast<int>(strlen(text)));
}

void StringBuffer::assign(std::string_view text)
{
    m_chars.assign(text);
    m_capacity = std::max(m_capacity, static_cast<int>(text.size()));
}

void StringBuffer::append(std::string_view text)
{
    insert(length(), text.data(), 0, static_cast<int>(text.size()));
}

void StringBuffer::deleteRange(int start, int end)
{
    if (start < 0)
        start = 0;
    if (end > length())
        end = length();
    if (start >= end)
        return;
    m_chars.erase(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool StringBuffer::equalsIgnoreCase(std::string_view text) const
{
    if (text.size() != m_chars.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (toupper(static_cast<unsigned char>(m_chars[i])) != toupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

bool StringBuffer::startsWith(std::string_view text) const
{
    // substr shortens to what is there, so a text longer than the buffer compares unequal.
    return view().substr(0, text.size()) == text;
}

bool StringBuffer::endsWith(std::string_view text) const
{
    // The size test must come first: with a longer text the subtraction would wrap and substr
    // would throw.
    return text.size() <= m_chars.size() && view().substr(m_chars.size() - text.size()) == text;
}

int StringBuffer::indexOf(std::string_view text, int start) const
{
    if (start < 0)
        start = 0;
    // The empty text is found at every position before the end, not at the end itself.
    if (text.empty())
        return start < length() ? start : -1;
    if (start >= length())
        return -1;
    // memmem skips ahead on a mismatch; a plain find compares at every occurrence of the first
    // byte, and the pages' markers begin with the "<" every tag begins with.
    const char* base = m_chars.data();
    const void* at = ::memmem(base + start, static_cast<size_t>(length() - start), text.data(), text.size());
    return at == nullptr ? -1 : static_cast<int>(static_cast<const char*>(at) - base);
}

// The empty text is found at length() here, a position where indexOf reports -1.
int StringBuffer::lastIndexOf(std::string_view text) const
{
    size_t at = view().rfind(text);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

StringBuffer StringBuffer::toUpperCase() const
{
    StringBuffer result(view());
    // toupper takes unsigned char values, so bytes above 0x7F must not reach it as negative
    // numbers.
    for (char& c : result.m_chars)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return result;
}
