#include "client/TerminalText.h"

namespace {

// The ASCII byte as cat -v shows it.
void appendVisible(std::string& out, unsigned char c)
{
    if (c == 0x7f) {
        out += "^?";
    } else if (c < 0x20) {
        out += '^';
        out += static_cast<char>(c + 0x40);
    } else {
        out += static_cast<char>(c);
    }
}

// The length of the valid UTF-8 sequence at the start of text and its code point; 0 when the
// bytes are not one (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
size_t utf8Sequence(std::string_view text, char32_t& codePoint)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(0);
    size_t length = 0;
    if (first >= 0xc2 && first <= 0xdf)
        length = 2;
    else if (first >= 0xe0 && first <= 0xef)
        length = 3;
    else if (first >= 0xf0 && first <= 0xf4)
        length = 4;
    if (length == 0 || text.size() < length)
        return 0;
    codePoint = first & (0x7f >> length);
    for (size_t i = 1; i < length; i++) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3f);
    }
    static constexpr char32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (codePoint < smallest[length] || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
        return 0;
    return length;
}

} // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\t')
                out += '\t';
            else
                appendVisible(out, c);
            i++;
            continue;
        }
        char32_t codePoint = 0;
        size_t length = utf8Sequence(text.substr(i), codePoint);
        if (length > 0 && codePoint >= 0xa0) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // A C1 control is shown as the single byte of the same value would be (CSI as M-^[);
        // a byte outside valid UTF-8 as cat -v shows it.
        unsigned char shown = length > 0 ? static_cast<unsigned char>(codePoint) : c;
        out += "M-";
        appendVisible(out, shown & 0x7f);
        i += length > 0 ? length : 1;
    }
    return out;
}

namespace {

// The columns of a character that is not a control: two for the wide East Asian ranges.
int columnsOf(char32_t c)
{
    bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf && c != 0x303f) || (c >= 0xac00 && c <= 0xd7a3)
        || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6)
        || (c >= 0x1f300 && c <= 0x1f64f) || (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd);
    return wide ? 2 : 1;
}

} // namespace

std::string fitColumns(std::string_view shown, int columns)
{
    std::string out;
    int used = 0;
    for (size_t i = 0; i < shown.size();) {
        char32_t codePoint = static_cast<unsigned char>(shown[i]);
        size_t length = codePoint < 0x80 ? 1 : utf8Sequence(shown.substr(i), codePoint);
        if (length == 0)
            length = 1;
        int width = codePoint < 0x80 ? 1 : columnsOf(codePoint);
        if (used + width > columns)
            break;
        if (shown[i] == '\t')
            out += ' ';
        else
            out.append(shown.substr(i, length));
        used += width;
        i += length;
    }
    return out;
}
