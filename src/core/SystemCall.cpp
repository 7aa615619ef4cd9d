/*
 * Formats the Exception that checkedCall throws; an empty object adds no blank.
 */
#include "core/SystemCall.h"

Exception systemError(const char* call, std::string_view object, int error)
{
    String text(call);
    if (!object.empty())
        text.append(' ').append(object);
    return Exception(text + ": " + strerror(error));
}
