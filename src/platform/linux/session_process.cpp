#include "platform/session_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/file_descriptor.h"
#include "core/os_error.h"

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
        // Not fork(): its atfork handlers may wait on locks that threads of
        // the program held at the first fork, and no thread is left to free them.
        pid_t child = ::_Fork();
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
        // The handlers first, then the mask: a signal let through before
        // would run the program's handler in this child.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            ::sigaction(signal_number, &action, nullptr);  // SIGKILL, SIGSTOP and glibc's own refuse: fine
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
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

}  // namespace odb::platform
