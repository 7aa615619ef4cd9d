#pragma once
// The one failure type of the server. Thrown by value, caught by const reference.
// `message` is meant for the user; `errorPage` names a help page of the configuration pages
// that explains the failure (empty for most failures).

#include "core/String.h"

class Exception {
public:
    // The message is formatted printf-style into at most 4095 characters.
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    explicit Exception(const String& message, const String& errorPage = String())
        : m_message(message)
        , m_errorPage(errorPage)
    {
    }

    const String& getMessage() const { return m_message; }
    const String& getErrorPage() const { return m_errorPage; }
    const char* what() const { return m_message.c_str(); }

private:
    String m_message;
    String m_errorPage;
};
