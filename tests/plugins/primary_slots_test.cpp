// The primary tables of the sample and of the encoder stream, as a consumer built from its own
// declarations reaches them (slot_consumer.cpp includes none of our headers).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/encoder_stream.h"
#include "slot_consumer.h"
#include "tolva/kit/sample.h"

namespace {

using ::testing::IsEmpty;

TEST(PrimarySlotsTest, AConsumerReachesEverySampleOperationAtItsSlot) {
    auto* sample = new CTolvaSample(FRAME_MEDIA_VIDEO, 1);
    auto* other = new CTolvaSample(FRAME_MEDIA_VIDEO, 1);
    EXPECT_THAT(slot_consumer::CallSamplePrimarySlots(static_cast<scombase::CUnknown*>(sample),
                                                      static_cast<scombase::CUnknown*>(other)),
                IsEmpty());
}

TEST(PrimarySlotsTest, AConsumerReachesEveryEncoderStreamOperationAtItsSlot) {
    CTolvaSample sample(FRAME_MEDIA_VIDEO, 1);
    sample.EnsureCapacity(16);
    auto* stream = new CEncoderMediaStream;
    EXPECT_THAT(slot_consumer::CallStreamPrimarySlots(static_cast<scombase::CUnknown*>(stream),
                                                      static_cast<scombase::CUnknown*>(&sample)),
                IsEmpty());
}

}  // namespace
