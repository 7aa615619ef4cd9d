#pragma once
// The one failure type of the server. Thrown by value, caught by const reference.
// `message` is meant for the user; `errorPage` names a help page of the configuration pages
// that explains the failure (empty for most failures).

#include "core/String.h"

// The help page of a failure, e.g. HelpPage { "/config/error/cdrecord.html" }. A type of its own
// so that Exception("format %s", text) can never be mistaken for a message with a page.
struct HelpPage {
    String path;
};

class Exception {
public:
    // The message is formatted printf-style into at most 4095 characters.
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    explicit Exception(const String& message)
        : m_message(message)
    {
    }
    Exception(const char* message, const HelpPage& page)
        : m_message(message)
        , m_errorPage(page.path)
    {
    }
    Exception(const String& message, const HelpPage& page)
        : m_message(message)
        , m_errorPage(page.path)
    {
    }

    const String& getMessage() const { return m_message; }
    const String& getErrorPage() const { return m_errorPage; }
    const char* what() const { return m_message.c_str(); }

private:
    String m_message;
    String m_errorPage;
};
