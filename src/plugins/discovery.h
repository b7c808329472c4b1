// Plug-in discovery: which plug-in library serves a codec or a container, found through the
// description file that COMSupport.so reads, by the search that the host kit's catalogue runs
// too (tolva/kit/plugin_search.h); this part writes the converter's log lines about it.
//
// Every call loads COMSupport.so (never freed; the loader's count keeps that cheap), makes its
// own description object, loads "<config dir>/Dll_Info_Config.xml" into it and releases it on
// every path before returning. Plug-in libraries live in "<plug-in root>/PlugIns/" and, once
// loaded, stay loaded, except an encoder library without "GetEncoders", which is freed at once.
// The rows returned are the plug-in's own and stay valid for the life of the process.
//
// A file name from the description object may name a library in a folder below the plug-in
// directory. A name whose path leaves that directory once "." and ".." are resolved, one that
// fills its 260-character field without a terminator, and one whose path would not fit in
// kPathChars are refused with a log line. A refused library is skipped: the encoder search
// goes on with the next one, a muxer search finds nothing.
//
// No shared state: safe to call from any thread. The callers log their own failure lines.
#pragma once

#include <cstdint>

#include "tolva/dllinfo.h"
#include "tolva/plugin.h"

namespace plugins {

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
