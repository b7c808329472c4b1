// A plug-in library for the description writer's tests: both table exports, answering the
// table that TOLVA_FAKE_TABLE names: "escaped" (FourCCs that need XML escapes), "unprintable"
// (one the description reader refuses) or "empty" (no row).
#include <cstdlib>
#include <cstring>

#include "tolva/plugin.h"

namespace {

template <typename Row>
Row* Table() {
    static Row escaped[] = {{}, {}, {}};
    static Row unprintable[] = {{}, {}, {}};
    static Row empty[] = {{}};
    escaped[0].dwFourcc = MakeFourcc('A', '&', 'B', ' ');
    escaped[1].dwFourcc = MakeFourcc('"', '<', '>', '\'');
    unprintable[0].dwFourcc = MakeFourcc('A', 'A', 'C', ' ');
    unprintable[1].dwFourcc = MakeFourcc('A', 'A', 'C', '\x80');
    const char* name = std::getenv("TOLVA_FAKE_TABLE");
    if (name != nullptr && std::strcmp(name, "escaped") == 0) {
        return escaped;
    }
    if (name != nullptr && std::strcmp(name, "unprintable") == 0) {
        return unprintable;
    }
    return empty;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EncoderEntry* GetEncoders() {
    return Table<EncoderEntry>();
}

extern "C" __attribute__((visibility("default"))) MuxFormatEntry* GetFileMultiStreamFormats() {
    return Table<MuxFormatEntry>();
}
