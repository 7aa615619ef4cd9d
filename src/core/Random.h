#pragma once
// Text drawn from the system's cryptographic random source, for generated passwords.

#include "core/String.h"

// `length` characters, each one of the `span` characters starting at `first`, all equally likely.
// Throws Exception "Cannot draw random bytes: <reason>" when the source fails.
String randomText(int length, char first, int span);
