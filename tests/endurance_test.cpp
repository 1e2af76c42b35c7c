// A thousand connections in one process: plug in, start an update, pull the
// device out mid-way. Each cycle starts a real monitor thread and opens two
// handles; none of that may pile up, and the heap must stay flat.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/test_rig.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOLV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLV_ASAN 1
#endif
#endif
#ifdef TOLV_ASAN
// From the sanitizer runtime; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tolv::test {
namespace {

std::size_t EntriesIn(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// What one block takes of the heap the allocator counts: its usable bytes
// and the allocator's own word in front of them.
std::size_t BlockBytes(const void* p) {
    return p != nullptr ? malloc_usable_size(const_cast<void*>(p)) + sizeof(std::size_t) : 0;
}

// Heap bytes behind a list of texts: the list's buffer and each text's own
// (short texts live inside the string and take none).
std::size_t HeapOf(const std::vector<std::string>& texts) {
    std::size_t bytes = BlockBytes(texts.data());
    for (const std::string& t : texts) {
        if (t.capacity() > 15) bytes += BlockBytes(t.data());
    }
    return bytes;
}

struct Figures {
    std::size_t fds = 0;
    std::size_t threads = 0;
    std::size_t rssKiB = 0;
    std::size_t heapBytes = 0;  // in use by the program, not what the allocator keeps
};

Figures Measure() {
    Figures f;
    f.fds = EntriesIn("/proc/self/fd");
    f.threads = EntriesIn("/proc/self/task");
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    f.rssKiB = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
#ifdef TOLV_ASAN
    // ASan's allocator replaces malloc; freed blocks sit in its quarantine
    // and show in the RSS, so ask it for the live bytes instead.
    f.heapBytes = __sanitizer_get_current_allocated_bytes();
#else
    f.heapBytes = mallinfo2().uordblks;
#endif
    return f;
}

std::ostream& operator<<(std::ostream& out, const Figures& f) {
    return out << f.fds << " fds, " << f.threads << " threads, " << f.rssKiB << " KiB resident, " << f.heapBytes
               << " heap bytes in use";
}

TEST(EnduranceTest, ThousandCyclesOfConnectUpdateAndPull) {
    Rig rig("pid=0x1001,class=none,rel=0x0203,reboot=50");
    rig.Open();

    const auto cycle = [&](int i) {
        ASSERT_TRUE(rig.RunUntil([&] { return rig.host.Enabled(IDC_UPDATE_FW); }, 2'000)) << "cycle " << i;
        ASSERT_TRUE(rig.PressUpdate()) << "cycle " << i;
        // A few blocks go out, then the device is pulled.
        rig.RunFor(55);
        ASSERT_TRUE(rig.host.TimerRunning(DOWNLOAD_TIMER_ID)) << "cycle " << i;
        rig.sim->Unplug(0);
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Waiting() && !rig.host.TimerRunning(DOWNLOAD_TIMER_ID); }, 1'000))
            << "cycle " << i;
        ASSERT_EQ(rig.host.Messages().back(), "Programming failure, Device reports 32 error") << "cycle " << i;
        ASSERT_EQ(rig.sim->OpenHandleCount(), 0u) << "cycle " << i;
        ASSERT_TRUE(rig.dialog->Download().imageCopy.empty()) << "cycle " << i;
        // The monitor of the lost connection has handed over and returns;
        // joining it here is what the app's detached thread does by itself.
        rig.threads.JoinAll();
    };

    // Settle the allocator and the thread machinery before the baseline.
    constexpr int kWarmUp = 20;
    constexpr int kCycles = 1000;
    for (int i = 0; i < kWarmUp; ++i) {
        cycle(i);
        if (HasFatalFailure()) return;
    }
    // What the rig itself keeps for the test to read: every message box,
    // every diagnostic, the offset of every block the device received.
    const auto keptByTheRig = [&] {
        const std::vector<std::uint32_t> offsets = rig.sim->Record(0).offsets;
        return HeapOf(rig.host.Messages()) + HeapOf(rig.diagnostics.Texts()) + BlockBytes(offsets.data());
    };
    const std::size_t keptBefore = keptByTheRig();
    const Figures before = Measure();
    for (int i = 0; i < kCycles; ++i) {
        cycle(kWarmUp + i);
        if (HasFatalFailure()) return;
    }
    const Figures after = Measure();
    const std::size_t keptAfter = keptByTheRig();

    std::cout << "endurance: " << kCycles << " cycles of connect, update, pull\n"
              << "  before: " << before << "\n"
              << "  after:  " << after << "\n"
              << "  kept by the rig for the test: " << keptBefore << " -> " << keptAfter << " bytes\n";
    RecordProperty("cycles", kCycles);
    RecordProperty("fds_before", static_cast<int>(before.fds));
    RecordProperty("fds_after", static_cast<int>(after.fds));
    RecordProperty("threads_before", static_cast<int>(before.threads));
    RecordProperty("threads_after", static_cast<int>(after.threads));

    EXPECT_EQ(rig.threads.Started(), kWarmUp + kCycles);
    // Every pull but the last has been followed by the device's return.
    EXPECT_EQ(rig.sim->Record(0).incarnation, kWarmUp + kCycles - 1);
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
    // The rig itself keeps every message and diagnostic text and every block's
    // offset: that is what grew (about 240 KB over the thousand cycles). What
    // is left once it is taken off is the product's own, and an image copy
    // (5,964 bytes) or a monitor kept per cycle would be megabytes.
#ifndef TOLV_ASAN
    const long long productGrowth = static_cast<long long>(after.heapBytes) - static_cast<long long>(before.heapBytes) -
                                    (static_cast<long long>(keptAfter) - static_cast<long long>(keptBefore));
    std::cout << "  the product's own growth: " << productGrowth << " bytes\n";
    EXPECT_LT(productGrowth, 64 * 1024);
#endif
    EXPECT_LT(after.heapBytes, before.heapBytes + 1024 * 1024);
#ifndef TOLV_ASAN
    EXPECT_LT(after.rssKiB, before.rssKiB + 16 * 1024);
#endif
}

}  // namespace
}  // namespace tolv::test
