#pragma once
// One named, typed configuration setting. Its four values are objects of one class (Boolean,
// Integer or String), and that class is the item's type: the built-in default, the value the web
// editor shows, the value read from or written to the file, and the value in effect.

#include "core/Object.h"
#include "core/String.h"
#include "core/Values.h"

#include <memory>

class ConfigItem {
public:
    ConfigItem(const String& name, bool value);
    ConfigItem(const String& name, int value);
    ConfigItem(const String& name, const String& value);
    ConfigItem(const String& name, const char* value) : ConfigItem(name, String(value)) {}

    bool isBoolean() const { return activeValue->instanceOf("Boolean"); }
    bool isInteger() const { return activeValue->instanceOf("Integer"); }
    bool isString() const { return activeValue->instanceOf("String"); }

    // Copies the content (the Boolean, the int or the text) of one value into another of the
    // same class; the objects themselves stay.
    static void copyValue(Object& to, const Object& from);
    // Parses text by the item's type (Boolean text, decimal integer, text as is) into `to`.
    // Throws the parser's "invalid boolean" / "invalid integer <…>".
    void setFromText(Object& to, std::string_view text) const;
    // Stores an int into every value named; only for Integer items.
    static void setInt(Object& to, int value);

    // The file form of a value: "on"/"off", decimal, or the text.
    static String fileText(const Object& value);

    String name;
    std::unique_ptr<Object> defaultValue;
    std::unique_ptr<Object> editorValue;
    std::unique_ptr<Object> fileValue;
    std::unique_ptr<Object> activeValue;
    // Line of the main or root file that set the item in the current read; -1 when none.
    int setInLine = -1;
    // HTML note the configuration editor shows beside the item; "" normally.
    String editorNote;

private:
    void fillFrom(const Object& value);
};
