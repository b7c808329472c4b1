// Tolva host kit: a file name as a terminal line may show it.
//
// A name may hold any byte but NUL. Shown raw, a control character moves the cursor, clears
// lines or changes the terminal's state, and a line end fakes a line of its own. ShownName
// keeps printable UTF-8 as it is and writes the rest as escapes: tab, line feed and carriage
// return as \t, \n and \r, every other control byte (below 0x20, 0x7F), each byte of a C1
// control (U+0080 to U+009F) and each byte that is not part of valid UTF-8 as \xNN (two
// lower-case hex digits). A backslash stays as it is: the shown name is for reading, not for
// turning back into the name.
#pragma once

#include <string>
#include <string_view>

namespace tolva_kit {

std::string ShownName(std::string_view name);

// "'NAME'" with NAME shown as above: the form of a name in a message.
std::string QuotedName(std::string_view name);

}  // namespace tolva_kit
