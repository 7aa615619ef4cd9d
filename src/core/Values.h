#pragma once
// Integer and Boolean: the typed values of configuration items, with their text parsers.

#include "core/Object.h"
#include "core/String.h"

class Integer final : public Object {
public:
    explicit Integer(int value = 0) : value(value) {}
    bool instanceOf(const char* className) const override;
    String toString() const override { return String::valueOf(value); }
    std::unique_ptr<Object> clone() const override { return std::make_unique<Integer>(value); }
    int value;
};

class Boolean final : public Object {
public:
    explicit Boolean(bool value = false) : value(value) {}
    bool instanceOf(const char* className) const override;
    String toString() const override { return value ? "true" : "false"; }
    std::unique_ptr<Object> clone() const override { return std::make_unique<Boolean>(value); }
    bool value;
};

// "1", "on", "true" → true; "0", "off", "false" → false (case ignored, blanks and tabs around
// ignored). Anything else throws Exception "invalid boolean".
bool parseBoolean(std::string_view text);

// Leading blanks, an optional "-", decimal digits. "on" gives 1 and "off" 0, whatever digits came
// before. Anything else, and a value outside the 32-bit range, throws
// "invalid integer <" + text + ">".
int parseInt(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(int c);
