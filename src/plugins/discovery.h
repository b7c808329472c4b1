// Plug-in discovery: which plug-in library serves a codec or a container, found through the
// description file that COMSupport.so reads.
//
// Every call loads COMSupport.so (never freed; the loader's count keeps that cheap), makes its
// own description object, loads "<config dir>/Dll_Info_Config.xml" into it and releases it on
// every path before returning. Plug-in libraries live in "<plug-in root>/PlugIns/" and, once
// loaded, stay loaded, except an encoder library without "GetEncoders", which is freed at once.
// The rows returned are the plug-in's own and stay valid for the life of the process.
//
// A file name from the description object must stay inside the plug-in directory: an empty
// name, an absolute one, one with a path component "..", or one that fills its 260-character
// field without a terminator is refused with a log line, and so is a path that would not fit
// in 512 characters. A refused library is skipped: the encoder search goes on with the next
// one, a muxer search finds nothing.
//
// No shared state: safe to call from any thread. The callers log their own failure lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "tolva/dllinfo.h"
#include "tolva/plugin.h"

namespace plugins {

// Wide paths are built in buffers of this many characters, terminator included.
inline constexpr size_t kPathChars = 512;

// The plug-in file name of entry when it stays inside the plug-in directory; otherwise logs why it
// is refused (naming caller) and returns false.
bool PluginFileName(const DllInfoEntry& entry, const char16_t* caller, std::u16string_view* name);

// out = first + second + third, terminated, in a zeroed buffer. False (out left empty) when
// the text would not fit.
bool JoinPath(char16_t (&out)[kPathChars], std::u16string_view first, std::u16string_view second,
              std::u16string_view third);

// The three searches over a description object that is already loaded. Each takes over the
// caller's reference on config (not null) and releases it on every path.
EncoderEntry* FindEncoderInfoIn(IDllInfoConfig* config, uint32_t codec);
int32_t IsInlineEncoderIn(IDllInfoConfig* config, uint32_t container, uint32_t codec);
MuxFormatEntry* FindFileFormatIn(IDllInfoConfig* config, uint32_t container);

}  // namespace plugins

// The encoder row for codec. When several listed libraries offer it, the row of the last one
// searched wins. Null when none does.
EncoderEntry* FindEncoderInfo(uint32_t codec);

// 1 when the muxer library of container encodes codec itself (an inline codec), else 0.
int32_t IsInlineEncoder(uint32_t container, uint32_t codec);

// The first format row of container in its muxer library, or null.
MuxFormatEntry* FindFileFormat(uint32_t container);
