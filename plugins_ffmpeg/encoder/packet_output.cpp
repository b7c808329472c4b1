#include "encoder/packet_output.h"

namespace ffplug {

PacketTail::PacketTail() {
    box_.header.dwMagic = TOLVA_PACKET_TAIL_MAGIC;
    box_.header.nReserved = 0;
    box_.header.fnAddRef = [](TolvaPacketTail* tail) { From(tail)->AddRef(); };
    box_.header.fnRelease = [](TolvaPacketTail* tail) { From(tail)->Release(); };
    box_.header.fnNext = [](TolvaPacketTail* tail) { return From(tail)->Next(); };
    box_.owner = this;
}

PacketTail* PacketTail::Create() {
    return new PacketTail();
}

PacketTail* PacketTail::From(TolvaPacketTail* tail) {
    return reinterpret_cast<Box*>(tail)->owner;
}

void PacketTail::AddRef() {
    refs_.fetch_add(1, std::memory_order_relaxed);
}

void PacketTail::Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

bool PacketTail::IsShared() const {
    return refs_.load(std::memory_order_acquire) > 1;
}

void PacketTail::Push(std::unique_ptr<HandedPacket> packet) {
    pending_.push_back(std::move(packet));
}

TolvaPacket* PacketTail::Next() {
    current_.reset();
    if (pending_.empty()) {
        return nullptr;
    }
    current_ = std::move(pending_.front());
    pending_.pop_front();
    return &current_->record;
}

PacketOutput::PacketOutput(AVRational timeBase, int64_t defaultDuration)
    : timeBase_(timeBase), defaultDuration_(defaultDuration), tail_(PacketTail::Create()) {}

PacketOutput::~PacketOutput() {
    tail_->Release();
}

void PacketOutput::BeginCall() {
    handed_.clear();
}

void PacketOutput::Queue(PacketPtr packet) {
    queued_.push_back(std::move(packet));
}

Frame* PacketOutput::HandOut(size_t max, int64_t* size) {
    *size = 0;
    while (!queued_.empty() && handed_.size() < max) {
        handed_.push_back(Wrap(std::move(queued_.front()), true));
        queued_.pop_front();
        if (handed_.size() > 1) {
            handed_[handed_.size() - 2]->record.pNext = &handed_.back()->record;
        }
    }
    if (handed_.empty()) {
        return nullptr;
    }
    *size = handed_.front()->record.frame.video.buffer.nBufferLength;
    return &handed_.front()->record.frame;
}

void PacketOutput::MoveQueuedToTail() {
    while (!queued_.empty()) {
        tail_->Push(Wrap(std::move(queued_.front()), false));
        queued_.pop_front();
    }
}

std::unique_ptr<HandedPacket> PacketOutput::Wrap(PacketPtr packet, bool withTail) const {
    auto handed = std::make_unique<HandedPacket>();
    Frame& frame = handed->record.frame;
    frame.nMediaType = FRAME_MEDIA_VIDEO;
    frame.video.nKind = FRAME_BUFFER;
    frame.video.buffer.pBuffer = packet->data;
    frame.video.buffer.nBufferLength = packet->size;
    frame.video.buffer.nBufferCapacity = packet->size;
    frame.video.bSyncPoint = (packet->flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0;
    const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : pts;
    frame.llPts = pts != AV_NOPTS_VALUE ? av_rescale_q(pts, timeBase_, kRecordTimeBase) : -1;
    frame.llDts =
        dts != AV_NOPTS_VALUE ? av_rescale_q(dts, timeBase_, kRecordTimeBase) : frame.llPts;
    const int64_t duration = packet->duration > 0 ? packet->duration : defaultDuration_;
    SetFrameDuration(frame, av_rescale_q(duration, timeBase_, kRecordTimeBase));
    MarkTolvaPacket(frame);
    handed->record.pTail = withTail ? tail_->Public() : nullptr;
    handed->packet = std::move(packet);
    return handed;
}

}  // namespace ffplug
