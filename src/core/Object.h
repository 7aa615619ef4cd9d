#pragma once
// Root of the small value-object family: String, Integer and Boolean. Configuration items hold
// these and ask their class with instanceOf.

#include <memory>

class String;

class Object {
public:
    virtual ~Object() = default;
    // True for the object's own class name and for "Object".
    virtual bool instanceOf(const char* className) const = 0;
    virtual String toString() const = 0;
    virtual std::unique_ptr<Object> clone() const = 0;
};
