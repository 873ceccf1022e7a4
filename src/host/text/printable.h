// Text from outside (a profile's names, a module's path) made safe for a terminal: control
// characters, which could move the cursor, recolour or retitle it, are shown escaped.
#pragma once

#include <string>

namespace host {

// C0 controls and DEL as "\xNN", the C1 controls U+0080..U+009F as "\u00NN"; everything else,
// other UTF-8 included, unchanged.
std::string Printable(const std::string& text);

}  // namespace host
