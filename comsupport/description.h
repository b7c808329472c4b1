// The description file "Dll_Info_Config.xml": which plug-in library serves which FourCC.
// The format is documented in README.md beside this file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace comsupport {

// Files larger than this are refused before they are parsed.
inline constexpr size_t kMaxDescriptionBytes = 1u << 20;
// A file name must leave room for the terminator in DllInfoEntry's 260-character field.
inline constexpr size_t kMaxFileNameChars = 259;

struct LibraryRow {
    std::u16string file;            // as written, 1 to kMaxFileNameChars UTF-16 units
    std::vector<uint32_t> fourccs;  // in document order
};

struct Description {
    std::vector<LibraryRow> encoders;  // <Encoders>, in document order
    std::vector<LibraryRow> muxers;    // <Muxers>, in document order
};

// Parses the whole text of a description file. Returns true and fills out, or returns false
// with a one-line reason (UTF-8, with the line number where there is one) in error and leaves
// out empty: any fault rejects the whole file. Never throws on malformed input; safe on any
// bytes (the fuzzer's entry point).
bool ParseDescription(std::string_view text, Description& out, std::string& error);

// "AAC " -> the FourCC value; false unless text is exactly four printable ASCII characters.
bool ParseFourcc(std::string_view text, uint32_t& fourcc);

}  // namespace comsupport
