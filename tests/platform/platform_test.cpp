/*
 * Checks the platform layer's lock, event, thread handle, library loader, disk query and bounded
 * length through their public calls. The threading cases share one shape: helper threads block on
 * an object, the test thread changes its state, and atomics carry the outcome back. Where a thread
 * can be joined, the join comes before the final read, so only the lock and detach cases depend on
 * sleeping. The remaining cases are plain calls with expected results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/disk.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

TEST(CriticalSection, OwnerMayEnterAgain) {
    plat::CCriticalSection section;
    std::atomic<bool> entered{false};
    std::thread other;
    {
        CSingleLock outer(&section);
        CSingleLock inner(&section);  // would deadlock with a plain mutex
        other = std::thread([&] {
            CSingleLock lock(&section);
            entered = true;
        });
        // Gives the other thread time to reach the lock. Without the pause the flag could be false
        // merely because that thread had not started yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(entered.load());  // still held twice by this thread
    }
    // The join has to stay outside the scope above: inside it, this thread would wait for one that
    // needs the section it still holds.
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(Event, ManualResetStaysSetForEveryWaiterUntilReset) {
    plat::CEvent event(false);
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(5));
    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait(plat::INFINITE)) {
                released++;
            }
        });
    }
    // Some waiters may not have reached Wait yet. They still return, because the event stays set
    // until Reset.
    event.Set();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 4);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(Event, TimedWaitLastsAtLeastItsTimeout) {
    plat::CEvent event(false);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(30));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(30));
}

TEST(ThreadHandle, ManyWaitersOnOneEndedThread) {
    auto handle = plat::ThreadHandle::Begin([] { plat::Sleep(10); });
    ASSERT_NE(handle, nullptr);
    std::vector<std::thread> waiters;
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] { ended += handle->Wait(plat::INFINITE) ? 1 : 0; });
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(ended.load(), 4);
    EXPECT_TRUE(handle->Wait(0));  // and again, after it ended
}

TEST(ThreadHandle, ClosingARunningThreadLetsItFinish) {
    // Shared ownership, copied into the thread's lambda, keeps the flag alive for as long as the
    // detached thread may write it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    plat::CEvent go(false);
    auto handle = plat::ThreadHandle::Begin([done, &go] {
        go.Wait(plat::INFINITE);
        *done = true;
    });
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(handle->Wait(0));
    handle.reset();  // detaches
    go.Set();
    // With the handle gone there is nothing to join, so the flag is polled: at most 1000 sleeps of
    // 1 ms, ending early once it is set.
    for (int i = 0; i < 1000 && !done->load(); ++i) {
        plat::Sleep(1);
    }
    EXPECT_TRUE(done->load());
}

TEST(Module, BareDllNameLoadsTheSharedObject) {
    struct Case {
        const char16_t* name;
        const char* file;
    };
    for (const Case& c :
         {Case{u"COMSupport.dll", "COMSupport.so"}, Case{u"Plugin.DLL", "Plugin.so"},
          Case{u"/opt/x/Plugin.dll", "/opt/x/Plugin.dll"}, Case{u"libfoo.so", "libfoo.so"},
          Case{u".dll", ".dll"}}) {
        // Only a bare name with something before the suffix is changed, whatever the suffix's
        // case. A name with a folder, or ".dll" alone, comes back as it was.
        EXPECT_EQ(plat::LibraryFileName(c.name), c.file);
    }
    EXPECT_EQ(plat::LoadLibraryW(u"does-not-exist.dll"), nullptr);
    plat::HMODULE libc = plat::LoadLibraryW(u"libc.so.6");
    ASSERT_NE(libc, nullptr);
    EXPECT_NE(plat::GetProcAddress(libc, "strlen"), nullptr);
    EXPECT_EQ(plat::GetProcAddress(libc, "no_such_symbol_here"), nullptr);
    plat::FreeLibrary(libc);
}

TEST(DiskSpace, NearestExistingAncestorAnswersForANewPath) {
    const auto dir = std::filesystem::temp_directory_path();
    const std::u16string missing = plat::ToUtf16((dir / "no" / "such" / "out.mkv").string());
    uint64_t free = 0;
    ASSERT_TRUE(plat::GetDiskFreeSpaceExW(missing.c_str(), &free));
    EXPECT_GT(free, 0u);
    EXPECT_FALSE(plat::GetDiskFreeSpaceExW(u"", &free));
    EXPECT_FALSE(plat::GetDiskFreeSpaceExW(nullptr, &free));
    EXPECT_TRUE(plat::GetDiskFreeSpaceExW(u"relative-name.mkv", &free));  // the working directory
}

TEST(Text, BoundedLengthStopsAtTheTerminatorOrTheField) {
    // The array has no terminator, so only the bound of 3 ends the count. In the second call the
    // terminator ends it at 2, long before 10.
    const char16_t field[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(plat::BoundedLength(field, 3), 3u);
    EXPECT_EQ(plat::BoundedLength(u"ab", 10), 2u);
}

}  // namespace
