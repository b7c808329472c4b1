/*
 * Gives a written file's size as a bracketed suffix for the end message, in units of 1,000,000
 * bytes: 12,345,678 bytes become 12.3 MB.
 */
#include "job_report.h"

#include <cstdio>
#include <filesystem>

namespace tolva_convert {

std::string FileSizeText(const std::string& path) {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(path, error);
    if (error) {
        return "";
    }
    char text[32];
    std::snprintf(text, sizeof text, " (%.1f MB)", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace tolva_convert
