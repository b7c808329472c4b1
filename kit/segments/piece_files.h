// The files of a piece run on its own: the piece, and beside it a note of its first frame.
#pragma once

#include <cstdint>
#include <string>

namespace tolva_kit {

// Written once the piece is whole, so that a missing note marks a piece to run again.
bool WritePieceNote(const std::string& piecePath, int64_t firstFrame, std::string* error);

// Before a piece is run again, and after a run that did not make it whole.
void RemovePieceFiles(const std::string& piecePath);

}  // namespace tolva_kit
