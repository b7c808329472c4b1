/*
 * Drives a sample and an encoder stream through vtables declared here, so a moved, added or
 * removed virtual function in the real classes shows up as a wrong answer. Each entry function
 * takes a primary pointer as void*, views it as the matching primary struct and calls its slots in
 * turn, reaching the interface part at a fixed byte offset. Answers are compared through a
 * collector whose list of mismatches is the result; an empty list means agreement. The calls build
 * on each other: reference counts, records and times left by one step are what the next one
 * expects.
 */
#include "slot_consumer.h"

#include <cstdint>
#include <string>

namespace slot_consumer {

// The declarations have external linkage on purpose: in an unnamed namespace the compiler sees
// every class that could implement them, finds none and takes the calls as unreachable.
struct Guid {
    // The fields take 4 + 2 + 2 + 8 = 16 bytes without padding, so a reference to this struct can
    // be read as a reference to the objects' own id type.
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
};
// Written out by value: if the id on the other side changed, slot 0 would refuse the query and the
// check on it would fail.
constexpr Guid kSampleIid = {
    0x141440F3, 0x0452, 0x423F, {0x8A, 0xEF, 0xAF, 0xDC, 0x90, 0xC0, 0xA2, 0x07}};
constexpr Guid kMediaStreamIid = {
    0xE6C172B0, 0x6D74, 0x438F, {0x81, 0xE0, 0x43, 0x3D, 0x92, 0xB2, 0xA6, 0x27}};
// The value does not fit a positive int32_t, so the cast makes it -2147483632. The collector
// compares as long long, and both sides have to be sign-extended in the same way to match.
constexpr int32_t kSampleFailure = static_cast<int32_t>(0x80000010u);
// Where the interface part sits in both objects: vtable pointer, controlling unknown, count.
constexpr size_t kInterfaceOffset = 24;

// These three entries open each interface table, so the first function that a derived interface
// declares lands in slot 3.
struct Unknown {
    virtual int32_t QueryInterface(const Guid& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};

// Both primary tables begin like this; the Itanium ABI gives the destructor two entries.
struct Primary {
    virtual int32_t NonDelegatingQueryInterface(const Guid& iid, void** object) = 0;  // 0
    virtual uint32_t NonDelegatingAddRef() = 0;                                       // 1
    virtual uint32_t NonDelegatingRelease() = 0;                                      // 2
    // Slots 3 and 4 are the complete-object and the deleting destructor. Declaring them as plain
    // functions lets the consumer call the deleting one through the table, without a delete
    // expression.
    virtual void DestroyInPlace() = 0;                                                // 3
    virtual void Delete() = 0;                                                        // 4
};

struct SamplePrimary : Primary {
    virtual void* GetUserData() = 0;                             // 5
    virtual int32_t SetUserData(void* data) = 0;                 // 6
    virtual int32_t CopyFromFrame(void* record) = 0;             // 7
    // Expects the other sample's primary pointer, not its interface part, which lies 24 bytes
    // further on.
    virtual int32_t CopyFromSample(void* otherPrimary) = 0;      // 8
    virtual int32_t SetFrame(void* record) = 0;                  // 9
    virtual int32_t SyncFromFrame() = 0;                         // 10
    virtual int32_t SetSubSampleSizes(const int32_t* list) = 0;  // 11
    virtual int32_t* GetSubSampleSizes() = 0;                    // 12
};

// The order of declaration decides the slot: GetInUse is 3, GetFrame is 10, EnsureCapacity is 11.
// Functions that are not called here still have to stay, since dropping one would shift all that
// follow it.
struct SamplePart : Unknown {
    virtual int32_t GetInUse() = 0;
    virtual int32_t GetDataClass() = 0;
    virtual int32_t GetMediaType() = 0;
    virtual int32_t GetTag() = 0;
    virtual int32_t IsSyncPoint() = 0;
    virtual int32_t SetInUse(int32_t inUse) = 0;
    virtual uint32_t GetCapacity() = 0;
    virtual void* GetFrame() = 0;
    virtual int32_t EnsureCapacity(uint32_t bytes) = 0;
    virtual int64_t GetFrameMark() = 0;
    virtual int64_t GetPts() = 0;
    virtual int64_t GetDts() = 0;
    virtual int32_t SetPts(int64_t pts) = 0;
    virtual int32_t SetDts(int64_t dts) = 0;
    virtual int32_t SetFrameMark(int64_t mark) = 0;
    virtual int32_t ReleaseToPool() = 0;
};

// The digit in a PassThrough name is its slot: with three entries inherited, PassThrough3 is slot
// 3, GetSample is 5, Seek is 8 and PassThrough10 is 10.
struct MediaStream : Unknown {
    virtual int32_t PassThrough3(void* p, uint64_t a, uint64_t b) = 0;
    virtual int32_t PassThrough4(uint32_t a) = 0;
    virtual void* GetSample() = 0;
    virtual int32_t HasMoreData() = 0;
    virtual uint64_t PassThrough7(uint64_t a, uint64_t b, uint64_t c) = 0;
    virtual double Seek(double seconds, int32_t flag) = 0;
    virtual uint64_t PassThrough9(int32_t a, uint64_t b, uint64_t c, uint64_t d) = 0;
    virtual uint64_t PassThrough10(uint64_t a, uint64_t b, uint64_t c) = 0;
};

struct StreamPrimary : Primary {
    virtual int32_t SetSource(MediaStream* source) = 0;  // 5
    virtual int32_t GetMediaStream(void** stream) = 0;   // 6
    virtual void* ReadFrame() = 0;                       // 7
    virtual int32_t SetStreamId(int32_t id) = 0;         // 8
    virtual int32_t GetStreamId() = 0;                   // 9
};

namespace {

// A source of the consumer's: it hands out one sample and counts its references.
struct OneSampleSource : MediaStream {
    explicit OneSampleSource(void* sample) : sample(sample) {}
    int32_t QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        // The standard "no such interface" code, given together with a null result as COM asks.
        return static_cast<int32_t>(0x80004002u);
    }
    // Calls to AddRef and Release are tallied separately, and the returned numbers are those
    // tallies, not a live reference count. Nothing is deleted at any count, because the source is
    // a local variable of its user.
    uint32_t AddRef() override { return static_cast<uint32_t>(++addRefs); }
    uint32_t Release() override { return static_cast<uint32_t>(++releases); }
    int32_t PassThrough3(void*, uint64_t, uint64_t) override { return 0; }
    int32_t PassThrough4(uint32_t) override { return 0; }
    // Hands out the same sample each time and adds no reference to it.
    void* GetSample() override { return sample; }
    int32_t HasMoreData() override { return 1; }
    uint64_t PassThrough7(uint64_t, uint64_t, uint64_t) override { return 0; }
    double Seek(double, int32_t) override { return 0.0; }
    uint64_t PassThrough9(int32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    uint64_t PassThrough10(uint64_t, uint64_t, uint64_t) override { return 0; }

    void* sample;
    int addRefs = 0;
    int releases = 0;
};

class Checks {
  public:
    // Notes a mismatch and goes on, so one run reports every wrong slot. The long long parameters
    // hold both int32_t and uint32_t answers without changing their value.
    void Expect(const char* what, long long got, long long want) {
        if (got != want) {
            m_mismatches.push_back(std::string(what) + ": got " + std::to_string(got) + ", want " +
                                   std::to_string(want));
        }
    }
    void ExpectSame(const char* what, const void* got, const void* want) {
        if (got != want) {
            m_mismatches.push_back(std::string(what) + ": another pointer");
        }
    }
    // Moves the list out, so it has to be the last use of the collector.
    std::vector<std::string> Take() { return std::move(m_mismatches); }

  private:
    std::vector<std::string> m_mismatches;
};

void* InterfacePart(void* primary) {
    // On a 64-bit platform 24 is two pointers of 8 bytes plus the count, which with its padding
    // fills another 8.
    return static_cast<uint8_t*>(primary) + kInterfaceOffset;
}
SamplePart* PartOf(void* samplePrimary) {
    return static_cast<SamplePart*>(InterfacePart(samplePrimary));
}

}  // namespace

std::vector<std::string> CallSamplePrimarySlots(void* sample, void* other) {
    Checks check;
    auto* own = static_cast<SamplePrimary*>(sample);
    auto* peer = static_cast<SamplePrimary*>(other);

    void* part = nullptr;
    // The object starts without references and a successful query adds one. That is why the next
    // AddRef must answer 2 and the Release after it 1; the one that remains belongs to `part` and
    // is given back at the very end.
    check.Expect("0 NonDelegatingQueryInterface",
                 own->NonDelegatingQueryInterface(kSampleIid, &part), 0);
    check.ExpectSame("0 hands out the part at byte 24", part, InterfacePart(sample));
    check.Expect("1 NonDelegatingAddRef", own->NonDelegatingAddRef(), 2);
    check.Expect("2 NonDelegatingRelease", own->NonDelegatingRelease(), 1);

    int marker = 0;
    check.ExpectSame("5 GetUserData, fresh", own->GetUserData(), nullptr);
    check.Expect("6 SetUserData", own->SetUserData(&marker), 0);
    check.ExpectSame("5 GetUserData, set", own->GetUserData(), &marker);

    PartOf(sample)->EnsureCapacity(16);
    PartOf(sample)->SetPts(500);
    void* record = PartOf(sample)->GetFrame();
    // The peer has no record yet, so the copy has to fail. This must run before EnsureCapacity
    // gives it one; the same call then succeeds and brings over the time 500.
    check.Expect("7 CopyFromFrame without a record", peer->CopyFromFrame(record), kSampleFailure);
    PartOf(other)->EnsureCapacity(16);
    check.Expect("7 CopyFromFrame", peer->CopyFromFrame(record), 0);
    check.Expect("7 CopyFromFrame takes the time", PartOf(other)->GetPts(), 500);

    // A time other than 500 is needed here, or the value left by the previous copy would satisfy
    // the check.
    PartOf(sample)->SetPts(700);
    check.Expect("8 CopyFromSample", peer->CopyFromSample(sample), 0);
    check.Expect("8 CopyFromSample takes the time", PartOf(other)->GetPts(), 700);

    // Kept aside because SetFrame(nullptr) makes the peer forget its record. With no record
    // SyncFromFrame must fail; storing the same pointer again restores the peer before it is
    // deleted.
    void* peerRecord = PartOf(other)->GetFrame();
    check.Expect("9 SetFrame (null)", peer->SetFrame(nullptr), 0);
    check.ExpectSame("9 SetFrame (null) stored", PartOf(other)->GetFrame(), nullptr);
    check.Expect("10 SyncFromFrame without a record", peer->SyncFromFrame(), kSampleFailure);
    check.Expect("9 SetFrame", peer->SetFrame(peerRecord), 0);
    check.ExpectSame("9 SetFrame stored", PartOf(other)->GetFrame(), peerRecord);
    check.Expect("10 SyncFromFrame", peer->SyncFromFrame(), 0);

    // The first element is the count: two sizes follow, 7 and 9, so list[0] must read back as 2
    // and list[2], the last one, as 9.
    const int32_t sizes[] = {2, 7, 9};
    check.Expect("11 SetSubSampleSizes", own->SetSubSampleSizes(sizes), 0);
    const int32_t* list = own->GetSubSampleSizes();
    check.Expect("12 GetSubSampleSizes count", list != nullptr ? list[0] : -1, 2);
    check.Expect("12 GetSubSampleSizes last", list != nullptr ? list[2] : -1, 9);

    // The peer never got a reference, so it is ended directly through slot 4. The first sample
    // still has the one from the query, so this Release must answer 0, and `part` must not be used
    // after it.
    peer->Delete();
    check.Expect("the part's Release ends the sample", static_cast<Unknown*>(part)->Release(), 0);
    return check.Take();
}

std::vector<std::string> CallStreamPrimarySlots(void* stream, void* sample) {
    Checks check;
    auto* own = static_cast<StreamPrimary*>(stream);
    // Lives on this stack frame, so the stream has to let go of it before the function returns;
    // Delete below sees to that.
    OneSampleSource source(sample);

    void* part = nullptr;
    check.Expect("0 NonDelegatingQueryInterface",
                 own->NonDelegatingQueryInterface(kMediaStreamIid, &part), 0);
    check.ExpectSame("0 hands out the part at byte 24", part, InterfacePart(stream));
    check.Expect("1 NonDelegatingAddRef", own->NonDelegatingAddRef(), 2);
    check.Expect("2 NonDelegatingRelease", own->NonDelegatingRelease(), 1);

    check.Expect("5 SetSource", own->SetSource(&source), 0);
    check.Expect("5 SetSource takes one reference", source.addRefs, 1);

    void* asStream = nullptr;
    check.Expect("6 GetMediaStream", own->GetMediaStream(&asStream), 0);
    check.ExpectSame("6 GetMediaStream hands out the part", asStream, part);
    // The count was 1 and GetMediaStream raised it to 2, so giving that reference back must answer
    // 1. Had none been added, the answer would be 0.
    check.Expect("6 GetMediaStream adds a reference", static_cast<Unknown*>(part)->Release(), 1);

    // The stream gets the sample from the source's GetSample and must answer with that sample's
    // record, not with the sample itself.
    check.ExpectSame("7 ReadFrame", own->ReadFrame(), PartOf(sample)->GetFrame());
    check.Expect("8 SetStreamId", own->SetStreamId(7), 0);
    check.Expect("9 GetStreamId", own->GetStreamId(), 7);

    // One reference from the query is still counted, but the deleting destructor is called
    // directly and does not wait for it. The source outlives the stream, so its tally can be read
    // afterwards.
    own->Delete();
    check.Expect("4 the deleting destructor releases the source", source.releases, 1);
    return check.Take();
}

}  // namespace slot_consumer
