#include "platform/mapped_file.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace odb::platform {
namespace {

// What the process had for SIGBUS before the guard's handler came.
enum class Before { default_action, ignored, handler };

volatile sig_atomic_t handled = 0;
void count_bus_error(int) { handled = handled + 1; }

void set_before(Before before) {
    struct sigaction action{};
    ::sigemptyset(&action.sa_mask);
    action.sa_handler = before == Before::default_action ? SIG_DFL
                        : before == Before::ignored      ? SIG_IGN
                                                         : &count_bus_error;
    ::sigaction(SIGBUS, &action, nullptr);
}

// How a SIGBUS that no guarded access caused reaches the process.
enum class Sender { kill, kernel, memory_error_ahead };

// Queued to this thread with the code and address the kernel would give it
// (it takes a positive code only from a process signalling itself).
void send_bus_error(Sender sender, std::byte* address) {
    if (sender == Sender::kill) {
        ::kill(::getpid(), SIGBUS);
        return;
    }
    siginfo_t info{};
    info.si_signo = SIGBUS;
    info.si_code = sender == Sender::kernel ? int{SI_KERNEL} : int{BUS_MCEERR_AO};
    info.si_addr = address;
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), SIGBUS, &info);
}

// In a child of its own (the guard's handler is installed once per
// process): the handler installed over `before`, a SIGBUS that no access
// caused, then a file shortened under a guarded store. Ends with 0 when the
// signal was ignored or handled as before and the fault was still caught.
[[noreturn]] void send_then_fault(const std::filesystem::path& path, Sender sender, Before before) {
    set_before(before);
    auto file = MappedFile::open_shared(path, 2 * 4096);
    if (!file || !file->fault_guarded([&] { std::memset(file->data(), 1, file->size()); }))
        std::_Exit(10);
    // Inside a guard and naming an address in its range: still no access of ours.
    file->fault_guarded([&] { send_bus_error(sender, file->data() + 100); });
    if (file->lost())
        std::_Exit(15);  // taken for a fault of ours
    if (before == Before::default_action)
        std::_Exit(14);  // the signal was swallowed
    if (before == Before::handler && handled != 1)
        std::_Exit(11);
    if (::truncate(path.c_str(), 0) != 0)
        std::_Exit(12);
    const bool kept = file->fault_guarded([&] { std::memset(file->data(), 2, file->size()); });
    std::_Exit(!kept && file->lost() ? 0 : 13);
}

class MappedFileTest : public odb::testing::TempHomeTest {
protected:
    MappedFileTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    std::filesystem::path path() const { return temp_home_.root() / "mapped.bin"; }
};

TEST_F(MappedFileTest, ASigbusNoGuardedAccessCausedGetsWhatTheProcessHadBeforeAndTheGuardStays) {
    const std::pair<Sender, const char*> senders[] = {
        {Sender::kill, "kill"}, {Sender::kernel, "SI_KERNEL"}, {Sender::memory_error_ahead, "BUS_MCEERR_AO"}};
    for (const auto& [sender, name] : senders) {
        SCOPED_TRACE(name);
        // The default ends the process, as if no guard were there.
        EXPECT_EXIT(send_then_fault(path(), sender, Before::default_action), ::testing::KilledBySignal(SIGBUS), "");
        EXPECT_EXIT(send_then_fault(path(), sender, Before::ignored), ::testing::ExitedWithCode(0), "");
        EXPECT_EXIT(send_then_fault(path(), sender, Before::handler), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace odb::platform
