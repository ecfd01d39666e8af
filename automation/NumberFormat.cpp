/*
 * Decides in one pass over a format's first section whether it shows a date or time, jumping over
 * quoted text, escaped characters and brackets so that their letters are not taken for codes.
 */
#include "automation/NumberFormat.h"

#include <cctype>
#include <string>

namespace vexa {

bool isDateFormat(std::string_view f) {
  bool date = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '"') {
      std::size_t close = f.find('"', i + 1);
      // An unclosed quote ends the scan, and what was found before it stands.
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal (or a fill/space width)
    } else if (c == '[') {
      std::size_t close = f.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view inner = f.substr(i + 1, close - i - 1);
      // Elapsed-time sections ([h], [mm], [ss]) are time codes themselves.
      if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) date = true;
      // Lands on the bracket, and the loop steps past it. Without the jump the d of [Red] would
      // count as a day, while [h] has already set date above.
      i = close;
    } else if (c == ';') {
      break;  // the positive section decides
    } else {
      switch (c) {
        case 'y': case 'Y': case 'm': case 'M': case 'd': case 'D': case 'h': case 'H': case 's': case 'S':
          date = true;
          break;
        case 'G': case 'g':
          if (f.substr(i).size() >= 7) {
            std::string low;
            for (char ch : f.substr(i, 7)) low += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (low == "general") {
              i += 6;
              break;
            }
          }
          break;
        default: break;
      }
    }
  }
  return date;
}

}  // namespace vexa
