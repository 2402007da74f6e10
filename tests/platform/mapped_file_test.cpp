#include "platform/mapped_file.h"

#include <signal.h>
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

// In a child of its own (the guard's handler is installed once per
// process): the handler installed over `before`, a SIGBUS sent by kill,
// then a file shortened under a guarded store. Ends with 0 when the sent
// signal was ignored or handled as before and the fault was still caught.
[[noreturn]] void send_then_fault(const std::filesystem::path& path, Before before) {
    set_before(before);
    auto file = MappedFile::open_shared(path, 2 * 4096);
    if (!file || !file->fault_guarded([&] { std::memset(file->data(), 1, file->size()); }))
        std::_Exit(10);
    ::kill(::getpid(), SIGBUS);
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

TEST_F(MappedFileTest, ASentSigbusGetsWhatTheProcessHadBeforeAndTheGuardStays) {
    // The default ends the process, as if no guard were there.
    EXPECT_EXIT(send_then_fault(path(), Before::default_action), ::testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(send_then_fault(path(), Before::ignored), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(send_then_fault(path(), Before::handler), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace odb::platform
