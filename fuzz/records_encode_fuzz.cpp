// Text escaping and number layout on arbitrary input: escaped text must be valid UTF-8 with
// nothing a line reader or an HTML page could trip on, valid input must come back unchanged
// once unescaped, and every finite double must read back to itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "records/records.h"

namespace vantrel {
namespace {

// Undoes the record escapes; \ufffd stays as U+FFFD.
std::string unescape(std::string_view q) {
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    const char c = q[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        const unsigned long cp = std::strtoul(std::string(q.substr(i + 1, 4)).c_str(), nullptr, 16);
        i += 4;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else {  // only U+2028, U+2029 and U+FFFD are escaped above ASCII
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

// Strict UTF-8 check, written independently of the encoder's.
bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string q;
  appendText(q, in);
  if (!validUTF8(q) || q.find_first_of("<>&\n\r") != std::string::npos ||
      q.find("\u2028") != std::string::npos || q.find("\u2029") != std::string::npos) {
    std::abort();
  }
  for (const char c : q) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  if (validUTF8(in) && unescape(q) != in) std::abort();

  if (size >= sizeof(double)) {
    double x;
    std::memcpy(&x, data, sizeof x);
    Result<std::string> s = encodeNumber(x);
    if (static_cast<bool>(s) != std::isfinite(x)) std::abort();
    if (s) {
      const double back = std::strtod(s.value().c_str(), nullptr);
      if (back != x || std::signbit(back) != std::signbit(x)) std::abort();
    }
  }
  return 0;
}
