#pragma once
// Text that came from the server (or from a disc it wrote), made safe to print on a terminal:
// nothing it holds may move the cursor, set the title or start a line that plinth did not write.

#include <string>
#include <string_view>

// text with its control characters shown as cat -v shows them: ESC as ^[, CR as ^M, DEL as ^?,
// a C1 control or a byte that is not part of valid UTF-8 as M-x. A line feed is shown as ^J too,
// as one text is printed as one line; tabs and valid UTF-8 (accented names) stay as they are.
std::string printable(std::string_view text);

// The beginning of shown (text that printable returned) that takes at most columns columns on
// a terminal: East Asian wide characters count two, a tab becomes a blank. A redrawn line that
// fits never wraps, so the carriage return really goes back to its start.
std::string fitColumns(std::string_view shown, int columns);
