/*
 * Moves records from a decode thread to a consumer. DecodeLoop takes packets from the lane and
 * hands them to the decoder, which gets empty records from Acquire and returns them by Publish or
 * Recycle; GetSample takes them off the queue. Each queued record carries the generation of its
 * packets, so those from before a reposition can be told apart and returned to the free list. The
 * thread starts on demand, and one condition variable wakes both sides.
 */
#include "sources/decoder_source.h"

#include <algorithm>
#include <system_error>

namespace tolva_sources {

CDecoderSource::CDecoderSource(std::unique_ptr<PacketLane> lane,
                               std::unique_ptr<StreamDecoder> decoder, double offset)
    : CSourceBase(decoder->SampleMediaType()),
      m_pLane(std::move(lane)),
      m_pDecoder(std::move(decoder)),
      m_dOffset(offset),
      m_nDecodeGeneration(m_pLane->Generation()) {}

CDecoderSource::~CDecoderSource() {
    // The thread is joined first, since it uses the decoder and may be filling a record that would
    // be deleted below.
    StopDecoding(true);
    std::lock_guard lock(m_mutex);
    for (const Ready& ready : m_Ready) {
        m_pDecoder->DeleteRecord(ready.record);
    }
    for (Frame* record : m_Free) {
        m_pDecoder->DeleteRecord(record);
    }
    if (m_pDelivered != nullptr) {
        Lend(nullptr);
        m_pDecoder->DeleteRecord(m_pDelivered);
    }
}

void* CDecoderSource::GetSample() {
    std::lock_guard consumer(m_consumerMutex);
    std::unique_lock lock(m_mutex);
    if (m_pDelivered != nullptr) {
        m_Free.push_back(m_pDelivered);
        m_pDelivered = nullptr;
        m_cv.notify_all();
    }
    for (;;) {
        // Read again on each pass: a seek by another source of the same file can change the
        // generation during the wait, which makes the queued records stale.
        const uint64_t current = m_pLane->Generation();
        DropStale(current);
        if (!m_Ready.empty()) {
            m_pDelivered = m_Ready.front().record;
            m_Ready.pop_front();
            m_cv.notify_all();
            break;
        }
        if (FinishedFor(current)) {
            return nullptr;
        }
        EnsureDecoding(current);
        m_cv.wait(lock);
    }
    // m_consumerMutex still protects m_pDelivered, so the decode thread can have m_mutex back
    // already.
    lock.unlock();
    m_pLane->NoteDelivered();
    return Lend(m_pDelivered);
}

// Answers 1 while the end has not been established, so a GetSample that follows may still find the
// stream finished and return null.
int32_t CDecoderSource::HasMoreData() {
    std::lock_guard consumer(m_consumerMutex);
    std::lock_guard lock(m_mutex);
    const uint64_t current = m_pLane->Generation();
    DropStale(current);
    if (!m_Ready.empty()) {
        return 1;
    }
    if (FinishedFor(current)) {
        return 0;
    }
    EnsureDecoding(current);
    return 1;
}

// With an offset of 5 s, a seek to 12 looks for 7 s in the file and a seek to 3 looks for 0.
// Success answers the time asked for, not the place reached.
double CDecoderSource::Seek(double seconds, int32_t /*flag*/) {
    std::lock_guard consumer(m_consumerMutex);
    // A time before a shifted file begins is its start.
    const double inFile = std::max(seconds - m_dOffset, 0.0);
    // Sources of one file share its reader: the first of them to seek moves it, and the
    // others find their stream already there, with nothing of it lost.
    if (m_pLane->StandsAt(inFile)) {
        return seconds;
    }
    StopDecoding(false);
    const bool moved = m_pLane->Seek(inFile);
    std::lock_guard lock(m_mutex);
    // Decoding starts again even when the lane could not move, because StopDecoding has ended the
    // thread.
    EnsureDecoding(m_pLane->Generation());
    return moved ? seconds : -1.0;
}

Frame* CDecoderSource::Acquire() {
    std::unique_lock lock(m_mutex);
    // The limit counts queued records only. With a depth of 8, the decoder waits while 8 are
    // queued, until the consumer takes one or drops stale ones.
    m_cv.wait(lock, [this] { return m_bStopping || m_Ready.size() < m_pDecoder->QueueDepth(); });
    if (m_bStopping) {
        return nullptr;
    }
    if (!m_Free.empty()) {
        Frame* record = m_Free.back();
        m_Free.pop_back();
        return record;
    }
    // Making a record needs no shared state, so the consumer is not held up by the allocation.
    lock.unlock();
    return m_pDecoder->NewRecord();
}

void CDecoderSource::Publish(Frame* record) {
    std::lock_guard lock(m_mutex);
    // What a file shifted earlier holds before the job's time 0 is not part of it (and a
    // negative time would end the stream for the converter).
    if (m_dOffset < 0.0 && record->llPts < 0) {
        m_Free.push_back(record);
        return;
    }
    m_Ready.push_back({record, m_nDecodeGeneration});
    m_cv.notify_all();
}

void CDecoderSource::Recycle(Frame* record) {
    std::lock_guard lock(m_mutex);
    m_Free.push_back(record);
}

void CDecoderSource::DecodeLoop() {
    PacketPtr packet(av_packet_alloc());
    bool reachedEnd = false;
    uint64_t generation = m_nDecodeGeneration;
    while (packet != nullptr) {
        const PacketLane::Result result = m_pLane->Next(packet.get(), &generation);
        if (result == PacketLane::Result::Stopped) {
            break;
        }
        if (generation != m_nDecodeGeneration) {
            // Reset comes before the new number is stored, so a record published from within it
            // would still carry the old generation and be dropped.
            m_pDecoder->Reset(*this);
            m_nDecodeGeneration = generation;
        }
        if (result == PacketLane::Result::End) {
            reachedEnd = m_pDecoder->Decode(nullptr, *this);
            break;
        }
        const bool decoding = m_pDecoder->Decode(packet.get(), *this);
        av_packet_unref(packet.get());
        if (!decoding) {
            break;
        }
    }
    std::lock_guard lock(m_mutex);
    // A stop does not count as finished, which lets EnsureDecoding start a new thread for the same
    // generation.
    if (reachedEnd || packet == nullptr) {
        m_bFinished = true;
        m_nFinishedGeneration = generation;
    }
    m_bRunning = false;
    m_cv.notify_all();
}

void CDecoderSource::DropStale(uint64_t current) {
    bool dropped = false;
    // Records are queued in generation order, so looking at the front is enough.
    while (!m_Ready.empty() && m_Ready.front().generation != current) {
        m_Free.push_back(m_Ready.front().record);
        m_Ready.pop_front();
        dropped = true;
    }
    if (dropped) {
        m_cv.notify_all();
    }
}

bool CDecoderSource::FinishedFor(uint64_t current) const {
    // An end reached in generation 3 says nothing about generation 4, so decoding can resume after
    // a seek.
    return !m_bRunning && m_bFinished && m_nFinishedGeneration == current;
}

void CDecoderSource::EnsureDecoding(uint64_t current) {
    if (m_bRunning || FinishedFor(current)) {
        return;
    }
    // The thread has ended (or never ran): it no longer needs the lock, so joining under it
    // cannot wait on us.
    if (m_DecodeThread.joinable()) {
        m_DecodeThread.join();
    }
    try {
        m_DecodeThread = std::thread(&CDecoderSource::DecodeLoop, this);
    } catch (const std::system_error&) {
        // No thread, no data: the stream ends here rather than leaving its reader waiting.
        m_bFinished = true;
        m_nFinishedGeneration = current;
        return;
    }
    // The new thread cannot have reported its end yet: DecodeLoop needs m_mutex for that, and the
    // caller holds it.
    m_bFinished = false;
    m_bRunning = true;
}

// The decode thread can be waiting in Acquire or in the lane's Next; m_bStopping ends the first
// wait and RequestStop the second, so both come before the join. Call it without m_mutex, which
// the thread takes on its way out.
void CDecoderSource::StopDecoding(bool forGood) {
    {
        std::lock_guard lock(m_mutex);
        m_bStopping = true;
        m_cv.notify_all();
    }
    m_pLane->RequestStop(forGood);
    if (m_DecodeThread.joinable()) {
        m_DecodeThread.join();
    }
    m_pLane->ClearStop();
    std::lock_guard lock(m_mutex);
    m_bStopping = false;
}

}  // namespace tolva_sources
