// Writes the description file from the tables that the built plug-in libraries export, so
// that it names exactly the FourCCs each library serves:
//
//   tolva_ffmpeg_write_description OUTPUT ENCODER_LIBRARY MUXER_LIBRARY
//
// A library that does not load, lacks its export, serves nothing or has a FourCC that the
// description reader would refuse (the whole file with it) fails the run with a line on
// standard error; OUTPUT is then left as it was.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tolva/plugin.h"
#include "tolva/records.h"
#include "tolva/text.h"

namespace {

struct Failure {
    std::string line;
};

// Every row's FourCC up to the zero row that ends a table.
template <typename Row>
std::vector<uint32_t> FourccsOf(const Row* rows) {
    std::vector<uint32_t> fourccs;
    for (; rows != nullptr && rows->dwFourcc != 0; ++rows) {
        fourccs.push_back(rows->dwFourcc);
    }
    return fourccs;
}

// The FourCCs of the table that library's export answers. The library stays loaded until the
// program ends.
template <typename GetTable>
std::vector<uint32_t> TableOf(const std::string& library, const char* exportName) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw Failure{library + ": " + (reason != nullptr ? reason : "does not load")};
    }
    auto get = reinterpret_cast<GetTable>(dlsym(handle, exportName));
    if (get == nullptr) {
        throw Failure{library + ": no export " + exportName};
    }
    std::vector<uint32_t> fourccs = FourccsOf(get());
    if (fourccs.empty()) {
        throw Failure{library + ": " + exportName + " answers no row"};
    }
    return fourccs;
}

// XML attribute text.
std::string Escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The reader takes a FourCC of exactly four printable ASCII characters.
std::string FourccAttribute(const std::string& library, uint32_t fourcc) {
    const FourccText text = FormatFourcc(fourcc);
    if (!std::all_of(text.text, text.text + 4, [](char16_t c) { return c >= 0x20 && c <= 0x7E; })) {
        char value[16];
        std::snprintf(value, sizeof value, "0x%08X", fourcc);
        throw Failure{library + ": FourCC " + value + " is not four printable ASCII characters"};
    }
    return Escaped(tolva::ToUtf8(text.c_str()));
}

// <Library file="..."><element fourcc="...."/>...</Library>
std::string LibraryElement(const std::string& library, const std::vector<uint32_t>& fourccs,
                           const char* element) {
    std::string text =
        "<Library file=\"" + Escaped(std::filesystem::path(library).filename().string()) + "\">";
    for (const uint32_t fourcc : fourccs) {
        text +=
            std::string("<") + element + " fourcc=\"" + FourccAttribute(library, fourcc) + "\"/>";
    }
    return text + "</Library>";
}

std::string Description(const std::string& encoder, const std::string& muxer) {
    const std::string codecs =
        LibraryElement(encoder, TableOf<PFN_GetEncoders>(encoder, "GetEncoders"), "Codec");
    const std::string containers = LibraryElement(
        muxer, TableOf<PFN_GetFileMultiStreamFormats>(muxer, "GetFileMultiStreamFormats"),
        "Container");
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<DllInfoConfig version=\"1\">\n"
           "  <Encoders>" +
           codecs +
           "</Encoders>\n"
           "  <Muxers>" +
           containers +
           "</Muxers>\n"
           "</DllInfoConfig>\n";
}

// Through a file beside output, so that a reader never sees half a description.
void Write(const std::filesystem::path& output, const std::string& text) {
    std::filesystem::path partial = output;
    partial += ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << text;
        file.close();
        if (!file) {
            throw Failure{partial.string() + ": cannot be written"};
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, output, error);
    if (error) {
        std::filesystem::remove(partial, error);
        throw Failure{output.string() + ": cannot be replaced"};
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT ENCODER_LIBRARY MUXER_LIBRARY\n", argv[0]);
        return 2;
    }
    try {
        Write(argv[1], Description(argv[2], argv[3]));
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", argv[0], failure.line.c_str());
        return 1;
    }
    return 0;
}
