// What a stream's container and its first picture tell of how to show it: the rotation of the
// display matrix, the mastering display and the light level (DemuxedStream::rotation, ::hdr).
#pragma once

#include <string>

#include "sources/demuxer.h"

namespace tolva_sources {

// The rotation of the display matrix and the HDR data the container keeps for the stream.
void ReadSideData(const AVStream& stream, DemuxedStream& info);

// PQ and HLG pictures whose container says nothing of their mastering display or light level
// often carry them in the pictures themselves (HEVC SEI, AV1 metadata).
bool MayHoldPictureHdr(const DemuxedStream& info);

// Decodes stream index of the file at path from the start until its first picture and takes
// that picture's mastering display and light level. Reads a file of its own, so the demuxer's
// stays at the start; a stream that yields no picture within the first packets keeps what it
// had.
void ReadPictureHdr(const std::string& path, int index, DemuxedStream& info);

}  // namespace tolva_sources
