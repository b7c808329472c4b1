/*
 * Turns FFmpeg packets into the records that callers read, and passes leftovers to a muxer through
 * a reference-counted tail. Packets enter through Queue; HandOut wraps them into a chain that
 * m_handed owns until BeginCall clears it, so an encoder call starts with BeginCall.
 * MoveQueuedToTail wraps what is still queued for the tail instead, whose fnNext gives it out one
 * by one. The tail outlives its PacketOutput while someone else holds a reference.
 */
#include "encoder/packet_output.h"

namespace ffplug {

PacketTail::PacketTail() {
    m_box.header.dwMagic = TOLVA_PACKET_TAIL_MAGIC;
    m_box.header.nReserved = 0;
    m_box.header.fnAddRef = [](TolvaPacketTail* tail) { From(tail)->AddRef(); };
    m_box.header.fnRelease = [](TolvaPacketTail* tail) { From(tail)->Release(); };
    m_box.header.fnNext = [](TolvaPacketTail* tail) { return From(tail)->Next(); };
    m_box.owner = this;
}

PacketTail* PacketTail::Create() {
    return new PacketTail();
}

PacketTail* PacketTail::From(TolvaPacketTail* tail) {
    return reinterpret_cast<Box*>(tail)->owner;
}

void PacketTail::AddRef() {
    // Relaxed order is enough, as the caller already works through a live reference and publishes
    // nothing here.
    m_refs.fetch_add(1, std::memory_order_relaxed);
}

void PacketTail::Release() {
    // fetch_sub returns the count before the decrement, so 1 marks the last holder; acq_rel makes
    // the other holders' writes visible before the delete.
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

bool PacketTail::IsShared() const {
    return m_refs.load(std::memory_order_acquire) > 1;
}

void PacketTail::Push(std::unique_ptr<HandedPacket> packet) {
    // Only the reference count is atomic: Push and Next must not run at the same time.
    m_pending.push_back(std::move(packet));
}

TolvaPacket* PacketTail::Next() {
    // Frees the record of the previous call, so a caller must be done with it before asking for
    // the next.
    m_current.reset();
    if (m_pending.empty()) {
        return nullptr;
    }
    m_current = std::move(m_pending.front());
    m_pending.pop_front();
    return &m_current->record;
}

PacketOutput::PacketOutput(AVRational timeBase, int64_t defaultDuration)
    : m_timeBase(timeBase), m_defaultDuration(defaultDuration), m_tail(PacketTail::Create()) {}

PacketOutput::~PacketOutput() {
    m_tail->Release();
}

void PacketOutput::BeginCall() {
    m_handed.clear();
}

void PacketOutput::Queue(PacketPtr packet) {
    m_queued.push_back(std::move(packet));
}

Frame* PacketOutput::HandOut(size_t max, int64_t* size) {
    *size = 0;
    while (!m_queued.empty() && m_handed.size() < max) {
        m_handed.push_back(Wrap(std::move(m_queued.front()), true));
        m_queued.pop_front();
        if (m_handed.size() > 1) {
            // The records sit on the heap behind unique_ptr, so these links survive the vector's
            // growth.
            m_handed[m_handed.size() - 2]->record.pNext = &m_handed.back()->record;
        }
    }
    if (m_handed.empty()) {
        return nullptr;
    }
    *size = m_handed.front()->record.frame.video.buffer.nBufferLength;
    // The size returned is the first record's alone; the others carry their own lengths.
    return &m_handed.front()->record.frame;
}

void PacketOutput::MoveQueuedToTail() {
    while (!m_queued.empty()) {
        m_tail->Push(Wrap(std::move(m_queued.front()), false));
        m_queued.pop_front();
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
    // A missing time borrows the other one: dts 40 without a pts gives 40 for both. With neither,
    // both become -1.
    const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : pts;
    frame.llPts = pts != AV_NOPTS_VALUE ? av_rescale_q(pts, m_timeBase, kRecordTimeBase) : -1;
    frame.llDts =
        dts != AV_NOPTS_VALUE ? av_rescale_q(dts, m_timeBase, kRecordTimeBase) : frame.llPts;
    // An empty packet (side data alone) lasts nothing.
    const int64_t duration =
        packet->duration > 0 || packet->size == 0 ? packet->duration : m_defaultDuration;
    SetFrameDuration(frame, av_rescale_q(duration, m_timeBase, kRecordTimeBase));
    MarkTolvaPacket(frame);
    handed->record.pTail = withTail ? m_tail->Public() : nullptr;
    for (int i = 0; i < packet->side_data_elems; ++i) {
        const AVPacketSideData& side = packet->side_data[i];
        if (side.size <= INT32_MAX) {
            handed->sideData.push_back(
                {static_cast<int32_t>(side.type), static_cast<int32_t>(side.size), side.data});
        }
    }
    // Taken after the loop, because push_back may move the array.
    handed->record.pSideData = handed->sideData.empty() ? nullptr : handed->sideData.data();
    handed->record.nSideData = static_cast<int32_t>(handed->sideData.size());
    // Only the pointer moves, not the AVPacket, so the data addresses stored above remain valid.
    handed->packet = std::move(packet);
    return handed;
}

}  // namespace ffplug
