#include "piece_files.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tolva/kit/segments.h"

namespace tolva_kit {

namespace {

std::string NotePath(const std::string& piecePath) {
    return piecePath + ".first";
}

}  // namespace

std::string PiecePath(const std::string& output, size_t index) {
    const std::filesystem::path path(output);
    return (path.parent_path() / ("." + path.stem().string() + ".part" + std::to_string(index) +
                                  path.extension().string()))
        .string();
}

bool PieceComplete(const std::string& output, size_t index) {
    const std::string piece = PiecePath(output, index);
    std::ifstream note(NotePath(piece));
    int64_t first = 0;
    std::error_code ignored;
    return static_cast<bool>(note >> first) && std::filesystem::is_regular_file(piece, ignored);
}

bool WritePieceNote(const std::string& piecePath, int64_t firstFrame, std::string* error) {
    // Renamed into place: a task killed while writing leaves no note that could be read.
    const std::string note = NotePath(piecePath);
    const std::string partial = note + ".tmp";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << firstFrame << '\n';
        if (!out.flush()) {
            *error = "cannot write " + partial;
            return false;
        }
    }
    if (std::rename(partial.c_str(), note.c_str()) != 0) {
        *error = "cannot write " + note;
        return false;
    }
    return true;
}

void RemovePieceFiles(const std::string& piecePath) {
    std::error_code ignored;
    std::filesystem::remove(piecePath, ignored);
    std::filesystem::remove(NotePath(piecePath), ignored);
}

bool JoinPieceFiles(const std::string& output, size_t count, uint32_t container,
                    std::string* error) {
    std::vector<std::string> pieces;
    std::vector<int64_t> firstFrames;
    for (size_t i = 0; i < count; ++i) {
        pieces.push_back(PiecePath(output, i));
        std::ifstream note(NotePath(pieces.back()));
        int64_t first = 0;
        if (!(note >> first)) {
            *error = "piece " + std::to_string(i) + " of " + output + " is not complete";
            return false;
        }
        firstFrames.push_back(first);
    }
    // Joined under a temporary name and renamed once whole: a join task killed half way leaves
    // no partial file under the output's name, and its pieces for the next run.
    const std::filesystem::path path(output);
    const std::string joining =
        (path.parent_path() / ("." + path.filename().string() + ".joining")).string();
    if (!JoinPieces(pieces, firstFrames, false, container, joining, error)) {
        std::error_code ignored;
        std::filesystem::remove(joining, ignored);
        return false;
    }
    if (std::rename(joining.c_str(), output.c_str()) != 0) {
        *error = "cannot rename the joined file to " + output;
        std::error_code ignored;
        std::filesystem::remove(joining, ignored);
        return false;
    }
    for (const std::string& piece : pieces) {
        RemovePieceFiles(piece);
    }
    return true;
}

}  // namespace tolva_kit
