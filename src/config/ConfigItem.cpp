/*
 * Builds the four values of a setting and moves content between them. Each constructor ends in
 * fillFrom, which fixes the class of the values; the other functions find that class by
 * dynamic_cast and write into the existing object, so an item keeps its type for life. No lock is
 * taken here, so the caller must hold the one that guards the items.
 */
#include "config/ConfigItem.h"

#include "core/Exception.h"

ConfigItem::ConfigItem(const String& name, bool value) : name(name)
{
    fillFrom(Boolean(value));
}

ConfigItem::ConfigItem(const String& name, int value) : name(name)
{
    fillFrom(Integer(value));
}

ConfigItem::ConfigItem(const String& name, const String& value) : name(name)
{
    fillFrom(value);
}

void ConfigItem::fillFrom(const Object& value)
{
    // Each value gets a clone of its own, so a later change to one leaves the other three alone.
    defaultValue = value.clone();
    editorValue = value.clone();
    fileValue = value.clone();
    activeValue = value.clone();
}

void ConfigItem::copyValue(Object& to, const Object& from)
{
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
    // Reached when the two classes differ; the target has not been touched by then.
    throw Exception("ConfigItem::copyValue: values of different types");
}

void ConfigItem::setFromText(Object& to, std::string_view text) const
{
    if (auto* b = dynamic_cast<Boolean*>(&to))
        b->value = parseBoolean(text);
    else if (auto* i = dynamic_cast<Integer*>(&to))
        i->value = parseInt(text);
    else if (auto* s = dynamic_cast<String*>(&to))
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
