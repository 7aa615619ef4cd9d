#include "core/Random.h"

#include "core/Exception.h"
#include "core/SystemCall.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

String randomText(int length, char first, int span)
{
    // Bytes at or above the largest multiple of span are dropped, so no character is favoured.
    const int limit = 256 - 256 % span;
    String text;
    while (text.length() < length) {
        unsigned char bytes[32];
        ssize_t n = retryOnInterrupt([&] { return getrandom(bytes, sizeof bytes, 0); });
        if (n < 0)
            throw Exception(errorText("Cannot draw random bytes"));
        for (ssize_t i = 0; i < n && text.length() < length; ++i)
            if (bytes[i] < limit)
                text.append(static_cast<char>(first + bytes[i] % span));
    }
    return text;
}
