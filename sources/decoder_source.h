// A source that decodes one stream of a file ahead of its consumer, on a thread of its own,
// into a small bounded queue of records.
//
// Threads: the consumer (the converter's worker, or any host thread, one at a time) calls
// GetSample, HasMoreData and Seek; the decode thread runs the stream decoder. The decoder is
// touched by the decode thread only, or by the consumer while that thread is stopped.
// Records live in a pool of the source: the one handed out by GetSample stays valid until the
// next GetSample, then it is reused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sources/demuxer.h"
#include "sources/source_base.h"

namespace tolva_sources {

// Where a stream decoder puts its records.
class RecordSink {
  public:
    // A free record to fill, or null when the source is stopping.
    virtual Frame* Acquire() = 0;
    // A filled record, the next in time order.
    virtual void Publish(Frame* record) = 0;
    // An acquired record that was not filled.
    virtual void Recycle(Frame* record) = 0;

  protected:
    ~RecordSink() = default;
};

// Turns one stream's packets into records of one form.
class StreamDecoder {
  public:
    virtual ~StreamDecoder() = default;
    virtual int32_t SampleMediaType() const = 0;
    // Records waiting in the source's queue; a few are enough to overlap with the encoder.
    virtual size_t QueueDepth() const = 0;
    // Decodes one packet, or with null drains everything still held at the end of the
    // stream. False when out refused a record: the source is stopping.
    virtual bool Decode(AVPacket* packet, RecordSink& out) = 0;
    // The next packet follows a reposition: forgets everything in flight.
    virtual void Reset(RecordSink& out) = 0;
    virtual Frame* NewRecord() = 0;  // null when out of memory
    virtual void DeleteRecord(Frame* record) = 0;
};

class CDecoderSource final : public CSourceBase, private RecordSink {
  public:
    // offset: seconds the decoder's clock adds to the file's times (a second file's place on a
    // job's clock); seeks go back by it.
    CDecoderSource(std::unique_ptr<PacketLane> lane, std::unique_ptr<StreamDecoder> decoder,
                   double offset = 0.0);

    void* GetSample() override;
    int32_t HasMoreData() override;
    // Positions the stream at or before seconds (the flag is not used). Answers seconds, or
    // -1.0 when the input cannot seek.
    double Seek(double seconds, int32_t flag) override;

  private:
    ~CDecoderSource() override;

    struct Ready {
        Frame* record;
        uint64_t generation;
    };

    Frame* Acquire() override;
    void Publish(Frame* record) override;
    void Recycle(Frame* record) override;

    void DecodeLoop();
    // With m_mutex held: drops records of an older generation than the lane's.
    void DropStale(uint64_t current);
    bool FinishedFor(uint64_t current) const;
    // With m_mutex held: starts the decode thread unless it runs or has finished the current
    // generation.
    void EnsureDecoding(uint64_t current);
    void StopDecoding(bool forGood);

    const std::unique_ptr<PacketLane> m_pLane;
    const std::unique_ptr<StreamDecoder> m_pDecoder;
    const double m_dOffset;

    std::mutex m_consumerMutex;     // one consumer call at a time
    Frame* m_pDelivered = nullptr;  // consumer side: the record last handed out
    std::thread m_DecodeThread;     // started and joined by the consumer side

    std::mutex m_mutex;
    std::condition_variable m_cv;  // records published or freed, the thread ended
    std::deque<Ready> m_Ready;     // guarded by m_mutex
    std::vector<Frame*> m_Free;    // guarded
    bool m_bRunning = false;       // guarded: the decode thread has not ended
    bool m_bStopping = false;      // guarded: Acquire refuses
    bool m_bFinished = false;      // guarded: the thread drained the end of m_nFinishedGeneration
    uint64_t m_nFinishedGeneration = 0;  // guarded

    uint64_t m_nDecodeGeneration;  // decode thread: generation of the packets being decoded
};

}  // namespace tolva_sources
