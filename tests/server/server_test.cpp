/*
 * Tests COM-style objects and their class factory: reference counts, interface queries,
 * aggregation and creation through a table of class rows. CTestThing is the object under test,
 * kRows makes it reachable through GetClassObjectFrom, and Outer stands in for an aggregating
 * owner. Most checks read the count that AddRef or Release returns, so the order of calls within a
 * test matters. Destruction is seen through g_destroyed, which the fixture clears before each of
 * its tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "server/factory.h"
#include "tolva/kit/unknown.h"

namespace {

constexpr IID IID_ITestThing = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr CLSID CLSID_TestThing = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {1, 2, 3, 4, 5, 6, 7, 8}};

struct ITestThing : IUnknown {
    virtual int32_t Value() = 0;
};

// Raised by the CTestThing destructor, so a test can tell that an object is gone without touching
// its freed memory.
int g_destroyed = 0;

// Carries two sets of IUnknown-style methods. The NonDelegating ones from CUnknown work on the
// object's own count and interfaces; the public ones reached through ITestThing go to the outer
// object when there is one, and otherwise to the object itself.
class CTestThing : public scombase::CUnknown,
                   public scombase::DelegatingUnknown<CTestThing, ITestThing> {
  public:
    explicit CTestThing(IUnknown* outer) : CUnknown(outer) {}
    ~CTestThing() override { ++g_destroyed; }
    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (IsEqualGUID(iid, IID_ITestThing)) {
            // The cast matters: the ITestThing base sits at a different address from the CUnknown
            // base, and the caller will use the void pointer as an ITestThing. GetInterface also
            // adds the caller's reference, through the public AddRef.
            return scombase::GetInterface(static_cast<ITestThing*>(this), object);
        }
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
    int32_t Value() override { return 42; }
};

scombase::CUnknown* CreateTestThing(IUnknown* outer, HRESULT* hr) {
    *hr = S_OK;
    auto* thing = new CTestThing(outer);
    // A new object starts at count 0, so this makes the creator's reference. The NonDelegating
    // call puts it on the object itself even when outer is given.
    thing->NonDelegatingAddRef();
    return thing;
}

scombase::CUnknown* FailingCreate(IUnknown*, HRESULT* hr) {
    *hr = E_OUTOFMEMORY;
    return nullptr;
}

// The second row uses an interface id as its class id, which gives the tests a class that can be
// found but whose creation fails.
const FactoryTemplate kRows[] = {
    {u"TestThing", &CLSID_TestThing, CreateTestThing},
    {u"Failing", &IID_ITestThing, FailingCreate},
};

// An outer object that counts what its inner object delegates to it.
struct Outer : IUnknown {
    int addRefs = 0;
    int releases = 0;
    int queries = 0;
    // Answers with itself for whatever is asked and adds no reference, so addRefs moves only when
    // AddRef is really called. Release merely counts, which lets the tests keep an Outer on the
    // stack.
    HRESULT QueryInterface(REFIID, void** object) override {
        ++queries;
        *object = this;
        return S_OK;
    }
    uint32_t AddRef() override { return static_cast<uint32_t>(++addRefs); }
    uint32_t Release() override { return static_cast<uint32_t>(++releases); }
};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override { g_destroyed = 0; }
};

TEST_F(ServerTest, CountsAndDestroysOnFinalRelease) {
    auto* thing = new CTestThing(nullptr);
    EXPECT_EQ(thing->NonDelegatingAddRef(), 1u);
    EXPECT_EQ(thing->NonDelegatingAddRef(), 2u);
    EXPECT_EQ(thing->NonDelegatingRelease(), 1u);
    EXPECT_EQ(g_destroyed, 0);
    // The object deletes itself when its count reaches 0, so thing must not be used after this
    // line.
    EXPECT_EQ(thing->NonDelegatingRelease(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ServerTest, UnknownAndPublicInterfacesShareOneCount) {
    auto* thing = new CTestThing(nullptr);
    thing->NonDelegatingAddRef();
    void* unknown = nullptr;
    ASSERT_EQ(thing->NonDelegatingQueryInterface(IID_IUnknown, &unknown), S_OK);
    // The answer for IID_IUnknown is the non-delegating base, not the ITestThing pointer. Calling
    // it as an IUnknown further down relies on both interfaces laying out their three methods
    // alike.
    EXPECT_EQ(unknown, static_cast<scombase::INonDelegatingUnknown*>(thing));
    void* iface = nullptr;
    ASSERT_EQ(thing->NonDelegatingQueryInterface(IID_ITestThing, &iface), S_OK);
    auto* test = static_cast<ITestThing*>(iface);
    EXPECT_EQ(test->Value(), 42);
    // One reference from the first AddRef, one from each of the two queries, and this one make 4.
    // The public query below makes 5, the four releases leave 1, and the last Release reaches 0.
    EXPECT_EQ(test->AddRef(), 4u);
    void* viaPublic = nullptr;
    ASSERT_EQ(test->QueryInterface(IID_IUnknown, &viaPublic), S_OK);
    EXPECT_EQ(viaPublic, unknown);
    // Starts non-null so that the check for null proves the failed query cleared it.
    void* none = &none;
    EXPECT_EQ(test->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    for (int i = 0; i < 4; ++i) {
        test->Release();
    }
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ServerTest, NullOutPointerIsRefusedWhateverTheInterface) {
    // A stack object works here only because no query succeeds: a reference taken and released
    // would bring the count to 0 and delete it.
    CTestThing thing(nullptr);
    for (const IID& iid : {IID_IUnknown, IID_ITestThing, IID_IClassFactory}) {
        EXPECT_EQ(thing.NonDelegatingQueryInterface(iid, nullptr), E_POINTER);
    }
    EXPECT_EQ(scombase::GetInterface(static_cast<ITestThing*>(&thing), nullptr), E_POINTER);
}

TEST_F(ServerTest, AggregatedObjectDelegatesToItsOuter) {
    Outer outer;
    auto* inner = new CTestThing(&outer);
    inner->NonDelegatingAddRef();
    void* iface = nullptr;
    ASSERT_EQ(inner->NonDelegatingQueryInterface(IID_ITestThing, &iface), S_OK);
    EXPECT_EQ(outer.addRefs, 1);  // the query's reference counts against the outer object
    auto* test = static_cast<ITestThing*>(iface);
    test->AddRef();
    test->Release();
    void* any = nullptr;
    test->QueryInterface(IID_IUnknown, &any);
    // The two are the ITestThing query and the explicit AddRef. The IID_IUnknown query went to the
    // outer object, whose QueryInterface adds none.
    EXPECT_EQ(outer.addRefs, 2);
    EXPECT_EQ(outer.releases, 1);
    EXPECT_EQ(outer.queries, 1);
    EXPECT_EQ(inner->NonDelegatingRelease(), 0u);  // the inner count was never moved
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ServerTest, ClassObjectAnswers) {
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(GetClassObjectFrom(kRows, 2, CLSID_TestThing, IID_ITestThing, &object),
              E_NOINTERFACE);
    EXPECT_EQ(GetClassObjectFrom(kRows, 2, IID_IUnknown, IID_IClassFactory, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    // Both refusals above left the marker value in place, unlike a failed QueryInterface on the
    // factory, which stores null.
    EXPECT_EQ(object, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(GetClassObjectFrom(kRows, 2, CLSID_TestThing, IID_IClassFactory, nullptr), E_POINTER);

    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(GetClassObjectFrom(kRows, 2, CLSID_TestThing, IID_IClassFactory, &first), S_OK);
    ASSERT_EQ(GetClassObjectFrom(kRows, 2, CLSID_TestThing, IID_IUnknown, &second), S_OK);
    EXPECT_NE(first, second);  // never shared
    EXPECT_EQ(static_cast<IUnknown*>(second)->Release(), 0u);
    auto* factory = static_cast<IClassFactory*>(first);
    void* again = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &again), S_OK);
    EXPECT_EQ(again, first);
    // The successful query for IID_IUnknown added a reference to the factory, so the first Release
    // leaves 1.
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->QueryInterface(IID_ITestThing, &again), E_NOINTERFACE);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(factory->LockServer(1), S_OK);
    EXPECT_EQ(factory->LockServer(0), S_OK);
    // The count is still 1 here: neither the failed queries nor the LockServer pair changed it.
    EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(ServerTest, FactoryCreatesAndAggregates) {
    void* object = nullptr;
    ASSERT_EQ(GetClassObjectFrom(kRows, 2, CLSID_TestThing, IID_IClassFactory, &object), S_OK);
    auto* factory = static_cast<IClassFactory*>(object);

    void* unknown = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 0u);  // born with one reference
    EXPECT_EQ(g_destroyed, 1);

    void* missing = reinterpret_cast<void*>(0x1);
    // The object is created first and only then asked for the interface, so a refused query costs
    // a full creation and destruction. The null out pointer below takes the same path, hence the
    // third destruction.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &missing), E_NOINTERFACE);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(g_destroyed, 2);  // destroyed before the call returned
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITestThing, nullptr), E_POINTER);
    EXPECT_EQ(g_destroyed, 3);

    Outer outer;
    void* untouched = reinterpret_cast<void*>(0x1);
    // With an outer object only IID_IUnknown is accepted: the owner needs the inner object's own
    // unknown to control its lifetime, and any other interface would delegate back to the owner.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_ITestThing, &untouched), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(g_destroyed, 3);  // refused before any object was made
    void* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &inner), S_OK);
    // This pointer is the inner object's own unknown, so Release works on the inner count and not
    // on that of outer.
    EXPECT_EQ(static_cast<IUnknown*>(inner)->Release(), 0u);
    factory->Release();

    ASSERT_EQ(GetClassObjectFrom(kRows, 2, IID_ITestThing, IID_IClassFactory, &object), S_OK);
    factory = static_cast<IClassFactory*>(object);
    untouched = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &untouched), E_OUTOFMEMORY);
    // When the create function itself fails, its error is passed on and the out pointer is not
    // written; compare the null stored after a refused interface.
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
    factory->Release();
}

// Each release answers the count its own decrement left: released together from many
// threads, the answers are every count from N - 1 down to 1, each once.
TEST(CFactoryTest, ConcurrentReleasesEachAnswerTheirOwnCount) {
    constexpr int kThreads = 16;
    for (int trial = 0; trial < 100; ++trial) {
        // The factory is born with one reference, so the 16 AddRef calls bring it to 17. The 16
        // concurrent releases must answer 16 down to 1, and the last reference keeps the factory
        // alive until the final Release.
        auto* factory = new CFactory(&kRows[0]);
        for (int i = 0; i < kThreads; ++i) {
            factory->AddRef();
        }
        std::vector<uint32_t> answers(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                // Holds each thread until all have started, so that the releases overlap instead
                // of running one after another.
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                // Each thread writes only its own element and the vector is read after the joins,
                // so no lock is needed.
                answers[static_cast<size_t>(i)] = factory->Release();
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Which thread gets which count is up to the scheduler, so the answers are sorted before
        // the comparison with 1 to 16. A Release that read the count again after its decrement
        // could produce duplicates, which would fail here.
        std::sort(answers.begin(), answers.end());
        std::vector<uint32_t> expected(kThreads);
        std::iota(expected.begin(), expected.end(), 1u);
        ASSERT_EQ(answers, expected) << "trial " << trial;
        EXPECT_EQ(factory->Release(), 0u);
    }
}

}  // namespace
