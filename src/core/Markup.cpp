/*
 * Copies the text byte by byte in one pass, so the "&" of an inserted entity is never escaped
 * again.
 */
#include "core/Markup.h"

String markupText(const String& text)
{
    String out;
    for (char c : text.view()) {
        switch (c) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&quot;"); break;
        default: out.append(c); break;
        }
    }
    return out;
}
