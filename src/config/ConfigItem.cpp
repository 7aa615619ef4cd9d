/*
 * Gives a setting its four values as separate objects and changes them in place, choosing the
 * conversion by the class of the target value. The constructors clone the default into all four;
 * afterwards text or another value is stored through the shared helpers, and a refusal is thrown
 * as an exception. Nothing here takes a lock, so callers must guard items that several threads
 * use.
 */
#include "config/ConfigItem.h"

#include "core/Exception.h"

namespace {

// Digits with an optional sign: a number, though perhaps too large for any int.
bool looksDecimal(std::string_view text)
{
    // Chooses between the two refusal wordings: "99999999999" looks decimal and is reported as out
    // of range, "abc" as no number. A lone "-" fails because no digit follows.
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return false;
    if (text[start] == '-')
        ++start;
    return start < text.size() && text.find_first_not_of("0123456789", start) == std::string_view::npos;
}

} // namespace

ConfigItem::ConfigItem(const String& name, bool value) : name(name)
{
    fillFrom(Boolean(value));
}

String IntRange::refusal(std::string_view name, std::string_view text, bool isNumber) const
{
    return String(name) + ": " + text + (isNumber ? " is not between " : " is not a number between ") + low + " and " + high;
}

ConfigItem::ConfigItem(const String& name, int value, IntRange range) : name(name), range(range)
{
    if (!range.contains(value))
        throw Exception(name + ": the default " + value + " is outside its range");
    fillFrom(Integer(value));
}

ConfigItem::ConfigItem(const String& name, const String& value) : name(name)
{
    fillFrom(value);
}

void ConfigItem::fillFrom(const Object& value)
{
    // Separate clones, so that changing one value cannot alter another.
    defaultValue = value.clone();
    editorValue = value.clone();
    fileValue = value.clone();
    activeValue = value.clone();
}

void ConfigItem::copyValue(Object& to, const Object& from)
{
    // When the target's class matches but the source's does not, control falls through to the
    // throw at the end; values are not converted.
    if (auto* b = dynamic_cast<Boolean*>(&to)) {
        if (auto* source = dynamic_cast<const Boolean*>(&from)) {
            b->value = source->value;
            return;
        }
    } else if (auto* i = dynamic_cast<Integer*>(&to)) {
        if (auto* source = dynamic_cast<const Integer*>(&from)) {
            i->value = source->value;
            return;
        }
    } else if (auto* s = dynamic_cast<String*>(&to)) {
        if (auto* source = dynamic_cast<const String*>(&from)) {
            *s = *source;
            return;
        }
    }
    throw Exception("ConfigItem::copyValue: values of different types");
}

void ConfigItem::setFromText(Object& to, std::string_view text) const
{
    if (auto* b = dynamic_cast<Boolean*>(&to)) {
        try {
            b->value = parseBoolean(text);
        } catch (const Exception&) {
            throw Exception(name + ": " + text + " is not on or off");
        }
    } else if (auto* i = dynamic_cast<Integer*>(&to)) {
        // Parsed into a local first, so a refusal leaves the target alone. With a range of 1 to
        // 65535, "70000" parses but fails the range check, while "99999999999" fails to parse;
        // both are reported as not between the bounds.
        int value;
        try {
            value = parseInt(text);
        } catch (const Exception&) {
            throw Exception(range.refusal(name.view(), text, looksDecimal(text)));
        }
        if (!range.contains(value))
            throw Exception(range.refusal(name.view(), text, true));
        i->value = value;
    } else if (auto* s = dynamic_cast<String*>(&to))
        *s = String(text);
}

void ConfigItem::setInt(Object& to, int value)
{
    auto* i = dynamic_cast<Integer*>(&to);
    if (i == nullptr)
        throw Exception("Integer expected");
    i->value = value;
}

String ConfigItem::fileText(const Object& value)
{
    if (auto* b = dynamic_cast<const Boolean*>(&value))
        return b->value ? "on" : "off";
    return value.toString();
}
