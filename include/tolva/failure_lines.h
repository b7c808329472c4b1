// Tolva public headers: the converter's failure lines. The converter writes these lines to its
// log (WriteLog, tolva/tolva_log.h) when a job cannot be set up, exactly as they stand here; a
// host that catches the log (TolvaLogSetSink) tells from them why a conversion failed
// (tolva/kit/failure_report.h). "%ls" is the FourCC, four characters.
#pragma once

#include <string_view>

namespace tolva {

// Every line of the converter's log about a failure holds one of these words.
inline constexpr std::u16string_view kFailedWord = u"Failed";
inline constexpr std::u16string_view kErrorWord = u"Error";

// No encoder plug-in for a stream's codec.
inline constexpr char16_t kNoEncoderPluginLine[] =
    u"Tolva_MultiStreamConverter CEncoderMediaStream::CreateEncoderPlugin dwFileFourcc = [%ls] "
    u"Failed \n";
// No muxer plug-in for the output's container.
inline constexpr char16_t kNoMuxerPluginLine[] =
    u"Tolva_MultiStreamConverter FileMuxer::CreateMuxerPlugin dwFileFourcc = [%ls]Failed \n";
// The muxer plug-in could not open the output file.
inline constexpr char16_t kOutputNotOpenedLine[] =
    u"Tolva_MultiStreamConverter ConvThreadCtrl::CreateMediaFile InitFileMuxer Failed  \n ";

}  // namespace tolva
