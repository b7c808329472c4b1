// Any bytes as "Dll_Info_Config.xml": the parser, then LoadConfig on the file and both
// look-ups for every FourCC the file names (and one it may not).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "comsupport/description.h"
#include "comsupport/dll_info_config.h"
#include "platform/text.h"

namespace {

std::string g_file;     // the description file, in a directory of this process
std::u16string g_path;  // the same, as LoadConfig takes it

void Query(IDllInfoConfig& config, uint32_t fourcc) {
    int32_t count = -1;
    DllInfoEntry* entries = config.GetEncoderDllNames(fourcc, &count);
    if ((entries == nullptr) != (count <= 0)) {
        __builtin_trap();
    }
    for (int32_t i = 0; i < count; ++i) {
        const size_t capacity = std::size(entries[i].szFileName);
        if (plat::BoundedLength(entries[i].szFileName, capacity) >= capacity) {
            __builtin_trap();  // a name without its terminator
        }
    }
    count = -1;
    entries = config.GetFileMuxDllNames(fourcc, &count);
    if ((entries == nullptr) != (count <= 0) || count > 1) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TOLVA_LOG_QUIET", "1", 1);
    std::string dir = "/tmp/tolva-fuzz-description-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::abort();
    }
    g_file = dir + "/Dll_Info_Config.xml";
    g_path = plat::ToUtf16(g_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    comsupport::Description parsed;
    std::string error;
    const bool valid = comsupport::ParseDescription(text, parsed, error);
    if (!valid && (!parsed.encoders.empty() || !parsed.muxers.empty() || error.empty())) {
        __builtin_trap();
    }
    std::ofstream(g_file, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<long>(size));
    auto* config = new comsupport::DllInfoConfig();  // one reference, ours
    const HRESULT loaded = config->LoadConfig(g_path.c_str(), 2);
    if ((loaded == S_OK) != valid) {
        __builtin_trap();
    }
    for (const auto* rows : {&parsed.encoders, &parsed.muxers}) {
        for (const auto& row : *rows) {
            for (uint32_t fourcc : row.fourccs) {
                Query(*config, fourcc);
            }
        }
    }
    uint32_t other = 0;
    std::memcpy(&other, bytes, size < sizeof other ? size : sizeof other);
    Query(*config, other);
    config->Release();
    return 0;
}
