/*
 * Formats a failure's message in a stack buffer and stores a copy of it.
 */
#include "core/Exception.h"

#include <cstdarg>
#include <cstdio>

Exception::Exception(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_message = String(text);
}
