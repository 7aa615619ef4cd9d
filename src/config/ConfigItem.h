#pragma once
// One named, typed configuration setting. Its four values are objects of one class (Boolean,
// Integer or String), and that class is the item's type: the built-in default, the value the web
// editor shows, the value read from or written to the file, and the value in effect. An Integer
// item also has the range of values it may take.

#include "core/Object.h"
#include "core/String.h"
#include "core/Values.h"

#include <memory>

// The values an Integer setting may take, both bounds included.
struct IntRange {
    int low;
    int high;

    bool contains(long long value) const { return value >= low && value <= high; }
    // The refusal of a text for the setting name: "portNo: 70000 is not between 1 and 65535",
    // or "portNo: abc is not a number between 1 and 65535" when it is no number at all.
    String refusal(std::string_view name, std::string_view text, bool isNumber) const;
};

class ConfigItem {
public:
    ConfigItem(const String& name, bool value);
    // Throws when the default lies outside the range.
    ConfigItem(const String& name, int value, IntRange range);
    // An Integer item without its range would otherwise become a Boolean one.
    ConfigItem(const String& name, int value) = delete;
    ConfigItem(const String& name, const String& value);
    ConfigItem(const String& name, const char* value) : ConfigItem(name, String(value)) {}

    bool isBoolean() const { return activeValue->instanceOf("Boolean"); }
    bool isInteger() const { return activeValue->instanceOf("Integer"); }
    bool isString() const { return activeValue->instanceOf("String"); }

    // Copies the content (the Boolean, the int or the text) of one value into another of the
    // same class; the objects themselves stay.
    static void copyValue(Object& to, const Object& from);
    // Parses text by the item's type (Boolean text, decimal integer, text as is) into `to`.
    // A text the item cannot take leaves `to` as it was and throws the refusal, which names
    // the item and what it takes: "SSL: maybe is not on or off", the range's refusal.
    void setFromText(Object& to, std::string_view text) const;
    // Stores an int into every value named; only for Integer items.
    static void setInt(Object& to, int value);

    // The file form of a value: "on"/"off", decimal, or the text.
    static String fileText(const Object& value);

    String name;
    // Only Integer items use it.
    IntRange range { 0, 0 };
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
