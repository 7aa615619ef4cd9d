#pragma once
// Text for a place in HTML or XML (element content or a double-quoted attribute): shown as it
// is, never read as markup. "&", "<", ">" and '"' become entities; everything else stays.

#include "core/String.h"

String markupText(const String& text);
