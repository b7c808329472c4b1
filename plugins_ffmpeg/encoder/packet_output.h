// The packets an encoder hands out, and the tail that keeps what it still holds at its close.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/av_util.h"
#include "tolva/ffmpeg/codecs.h"

namespace ffplug {

// One packet handed out: the record that the caller reads and the FFmpeg packet that holds its
// bytes.
struct HandedPacket {
    TolvaPacket record{};
    PacketPtr packet;
    std::vector<TolvaPacketSideData> sideData;  // pointing into packet's side data
};

// The TolvaPacketTail of one stream, shared by its encoder and the muxer that writes it. Made
// with one reference, the encoder's; freed by the last release.
class PacketTail {
  public:
    static PacketTail* Create();
    static PacketTail* From(TolvaPacketTail* tail);
    TolvaPacketTail* Public() { return &m_box.header; }

    void AddRef();
    void Release();
    // Someone besides the encoder holds the tail, so a muxer may still read it.
    bool IsShared() const;
    void Push(std::unique_ptr<HandedPacket> packet);

  private:
    PacketTail();
    TolvaPacket* Next();

    // Standard layout, so the public pointer converts back to the box and its owner.
    struct Box {
        TolvaPacketTail header;
        PacketTail* owner;
    };
    Box m_box;
    std::atomic<int32_t> m_refs{1};
    std::deque<std::unique_ptr<HandedPacket>> m_pending;
    std::unique_ptr<HandedPacket> m_current;  // the packet that fnNext handed out last
};

// An encoder's packets on their way out. Packets are queued in codec order and handed out as
// records that stay valid until the next BeginCall.
class PacketOutput {
  public:
    // defaultDuration (in timeBase) stands in for packets that carry none.
    PacketOutput(AVRational timeBase, int64_t defaultDuration);
    ~PacketOutput();
    PacketOutput(const PacketOutput&) = delete;
    PacketOutput& operator=(const PacketOutput&) = delete;

    void BeginCall();
    void Queue(PacketPtr packet);
    size_t QueuedCount() const { return m_queued.size(); }
    // Up to max queued packets as one chain; null (and *size 0) when none is queued.
    Frame* HandOut(size_t max, int64_t* size);

    TolvaPacketTail* Tail() const { return m_tail->Public(); }
    // A muxer holds the tail: packets given to MoveQueuedToTail will be written.
    bool TailIsShared() const { return m_tail->IsShared(); }
    void MoveQueuedToTail();

  private:
    std::unique_ptr<HandedPacket> Wrap(PacketPtr packet, bool withTail) const;

    AVRational m_timeBase;
    int64_t m_defaultDuration;
    std::deque<PacketPtr> m_queued;
    std::vector<std::unique_ptr<HandedPacket>> m_handed;
    PacketTail* m_tail;
};

}  // namespace ffplug
