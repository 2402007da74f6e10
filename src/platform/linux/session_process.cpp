#include "platform/session_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/file_descriptor.h"
#include "core/os_error.h"
#include "platform/proc_file.h"

namespace odb::platform {
namespace {

bool read_all(int fd, void* out, std::size_t length) {
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A zombie still answers kill(pid, 0); its state in /proc says it has ended.
bool is_zombie(pid_t pid) {
    std::string text;
    (void)read_proc_file("/proc/" + std::to_string(pid) + "/stat", text);
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
           text[close + 2] == 'X';
}

}  // namespace

Result<pid_t> start_in_own_session(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                   const std::filesystem::path& output_file, int handed) {
    // Everything the children need is made before the fork: after it only
    // async-signal-safe calls may run.
    std::string program_text = program.string();
    std::vector<std::string> argv_text{program_text};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argv_text)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input)
        return std::unexpected(call_error("open", errno));
    // Never blocking: a FIFO there without a reader would hold the start for good.
    FileDescriptor output(
        ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!output)
        return std::unexpected(call_error("open", errno));
    struct stat output_status {};
    if (::fstat(output.get(), &output_status) != 0)
        return std::unexpected(call_error("fstat", errno));
    if (!S_ISREG(output_status.st_mode))
        return fail(fmt::format("{} is not a regular file", output_file.string()));
    if (::fcntl(output.get(), F_SETFL, O_APPEND) != 0)
        return std::unexpected(call_error("fcntl", errno));
    int report_fds[2];
    if (::pipe2(report_fds, O_CLOEXEC) != 0)
        return std::unexpected(call_error("pipe2", errno));
    FileDescriptor report_read(report_fds[0]);
    FileDescriptor report_write(report_fds[1]);

    pid_t middle = ::fork();
    if (middle < 0)
        return std::unexpected(call_error("fork", errno));
    if (middle == 0) {
        // The middle child: a new session, then the real child, then gone,
        // so the real child belongs to init and never to the program.
        ::setsid();
        pid_t child = ::fork();
        if (child < 0) {
            int error = errno;
            pid_t none = -1;
            (void)!::write(report_fds[1], &none, sizeof none);
            (void)!::write(report_fds[1], &error, sizeof error);
            ::_exit(1);
        }
        if (child > 0) {
            (void)!::write(report_fds[1], &child, sizeof child);
            ::_exit(0);
        }
        ::dup2(input.get(), 0);
        ::dup2(output.get(), 1);
        ::dup2(output.get(), 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            ::signal(signal_number, SIG_DFL);
        // The handed descriptor goes to its number, without close-on-exec;
        // everything else closes; the report pipe closes itself at exec.
        int report_fd = report_fds[1];
        unsigned first_closed = 3;
        if (handed >= 0) {
            if (report_fd == kHandedDescriptor)
                report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, kHandedDescriptor + 1);
            if (report_fd < 0)
                ::_exit(126);
            if (handed == kHandedDescriptor)
                ::fcntl(handed, F_SETFD, 0);
            else if (::dup2(handed, kHandedDescriptor) < 0)
                ::_exit(126);
            first_closed = kHandedDescriptor + 1;
        }
        const unsigned report = static_cast<unsigned>(report_fd);
        if (report > first_closed)
            ::syscall(SYS_close_range, first_closed, report - 1, 0u);
        ::syscall(SYS_close_range, report + 1, ~0u, 0u);
        ::execv(argv[0], argv.data());
        int error = errno;
        (void)!::write(report_fd, &error, sizeof error);
        ::_exit(127);
    }
    report_write.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t child = -1;
    if (!read_all(report_read.get(), &child, sizeof child))
        return fail("The media source could not be started");
    if (child < 0) {
        int error = 0;
        read_all(report_read.get(), &error, sizeof error);
        return std::unexpected(call_error("fork", error));
    }
    // Nothing more before the end of the pipe: the exec went through.
    int exec_error = 0;
    if (read_all(report_read.get(), &exec_error, sizeof exec_error))
        return std::unexpected(call_error("execv", exec_error));
    return child;
}

std::vector<std::string> process_arguments(pid_t pid) {
    std::string text;
    if (read_proc_file("/proc/" + std::to_string(pid) + "/cmdline", text) != 0)
        return {};
    return arguments_in_cmdline(text);
}

std::vector<std::string> arguments_in_cmdline(std::string_view text) {
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string_view::npos)
            end = text.size();
        arguments.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

bool process_alive(pid_t pid) {
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    return !is_zombie(pid);
}

Result<ProcessHandle> ProcessHandle::open(pid_t pid) {
    if (pid <= 0)
        return fail("No process to end");
    FileDescriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!handle)
        return std::unexpected(call_error("pidfd_open", errno));
    return ProcessHandle(std::move(handle), pid);
}

bool ProcessHandle::running() const { return !wait_for_end(std::chrono::milliseconds(0)); }

bool ProcessHandle::wait_for_end(std::optional<std::chrono::milliseconds> limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        pollfd watch{handle_.get(), POLLIN, 0};
        int timeout = -1;
        if (limit) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
        }
        int ready = ::poll(&watch, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        // A zombie has ended too, though its pidfd may not say so yet.
        if (ready != 0 || !process_alive(pid_))
            return true;
        if (limit && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

bool ProcessHandle::wait_for_end_or(const FileDescriptor& wake) const {
    for (;;) {
        pollfd watch[2] = {{handle_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        int ready = ::poll(watch, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || watch[0].revents != 0)
            return true;
        if (watch[1].revents != 0)
            return false;
    }
}

Result<void> ProcessHandle::end(std::chrono::milliseconds grace) const {
    if (::syscall(SYS_pidfd_send_signal, handle_.get(), SIGTERM, nullptr, 0) != 0 && errno != ESRCH)
        return std::unexpected(call_error("pidfd_send_signal", errno));
    if (wait_for_end(grace))
        return {};
    (void)::syscall(SYS_pidfd_send_signal, handle_.get(), SIGKILL, nullptr, 0);
    if (wait_for_end(grace))
        return {};
    return fail("The process did not end");
}

Result<void> ProcessHandle::signal(int signal_number) const {
    if (::syscall(SYS_pidfd_send_signal, handle_.get(), signal_number, nullptr, 0) != 0)
        return std::unexpected(call_error("pidfd_send_signal", errno));
    return {};
}

Result<void> end_process(pid_t pid, std::chrono::milliseconds grace) {
    auto handle = TRY(ProcessHandle::open(pid));
    return handle.end(grace);
}

bool means_gone(int error_number) { return error_number == ESRCH || error_number == ENOENT; }

CheckedProcess check_process(pid_t pid, const std::function<ProcessAnswer(pid_t)>& is_it) {
    if (pid <= 0)
        return {};
    FileDescriptor opened(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!opened)
        return {means_gone(errno) ? ProcessAnswer::no : ProcessAnswer::cannot_tell, std::nullopt};
    ProcessHandle handle(std::move(opened), pid);
    const ProcessAnswer answer = is_it(pid);
    if (answer != ProcessAnswer::yes)
        return {answer, std::nullopt};
    if (!handle.running())
        return {};
    return {ProcessAnswer::yes, std::move(handle)};
}

}  // namespace odb::platform
