/*
 * Turns stored UTF-16, Latin-1 and code-page texts into UTF-8, and UTF-8 back into UTF-16. Both
 * UTF-16 overloads feed a Utf16Decoder unit by unit; it holds a high surrogate in pending_ until
 * the next unit settles it, so each text must end with finish().
 */
#include "automation/ByteOrder.h"

#include "automation/Codepage.h"

namespace vexa {

void Utf16Decoder::putOther(char16_t u) {
  if (pending_) {
    if (u >= 0xDC00 && u <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      appendUtf8(out_, 0x10000 + ((static_cast<char32_t>(pending_) - 0xD800) << 10) + (u - 0xDC00));
      pending_ = 0;
      return;
    }
    // The held unit found no partner, but the new one is still judged below, since it may start a
    // pair itself.
    appendUtf8(out_, 0xFFFD);
    pending_ = 0;
  }
  if (u >= 0xD800 && u <= 0xDBFF) {
    pending_ = u;
  } else if (u >= 0xDC00 && u <= 0xDFFF) {
    appendUtf8(out_, 0xFFFD);
  } else {
    appendUtf8(out_, u);
  }
}

void Utf16Decoder::finish() {
  if (pending_) appendUtf8(out_, 0xFFFD);
  pending_ = 0;
}

std::string utf16ToUtf8(const std::uint8_t* p, std::size_t chars) {
  std::string out;
  out.reserve(chars);
  Utf16Decoder d{out};
  for (std::size_t i = 0; i < chars; ++i) d.put(static_cast<char16_t>(get16(p + 2 * i)));
  d.finish();
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  Utf16Decoder d{out};
  for (char16_t u : text) d.put(u);
  d.finish();
  return out;
}

std::string latin1ToUtf8(const std::uint8_t* p, std::size_t chars) {
  std::string out;
  out.reserve(chars);
  for (std::size_t i = 0; i < chars; ++i) appendUtf8(out, p[i]);
  return out;
}

std::string codepageToUtf8(const std::uint8_t* p, std::size_t bytes, int codepage) {
  return u32ToUtf8(decodeCodepage(std::string_view(reinterpret_cast<const char*>(p), bytes), codepage));
}

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u32string wide = utf8ToU32(utf8);
  std::u16string out;
  out.reserve(wide.size());
  for (char32_t c : wide) {
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200: D83D DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace vexa
