#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/file_descriptor.h"
#include "core/log.h"
#include "core/os_error.h"

extern char** environ;

namespace odb::platform {
namespace {

// A line without an end is logged in pieces of this size.
constexpr std::size_t kLongestLogLine = 64 * 1024;
// Without a pidfd the watcher looks for the exit this often.
constexpr int kExitCheckMilliseconds = 50;

std::unexpected<Error> call_failed(std::string_view call, int errno_value) {
    return std::unexpected(call_error(call, errno_value));
}

// Reads lines from one of a child's outputs and logs them.
struct LogStream {
    FileDescriptor fd;
    std::string pending;

    void take(std::string_view bytes, const std::string& target, const std::string& name) {
        pending.append(bytes);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            emit(std::string_view(pending).substr(start, end - start), target, name);
        pending.erase(0, start);
        if (pending.size() >= kLongestLogLine) {
            emit(pending, target, name);
            pending.clear();
        }
    }
    void finish(const std::string& target, const std::string& name) {
        if (!pending.empty())
            emit(pending, target, name);
        pending.clear();
        fd.reset();
    }
    static void emit(std::string_view line, const std::string& target, const std::string& name) {
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        log::info(target, "{}: {}", name, line);
    }
    // Reads what is there without waiting; false once the stream has ended.
    bool read_available(const std::string& target, const std::string& name) {
        char buffer[16 * 1024];
        while (fd) {
            ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
            if (count > 0) {
                take(std::string_view(buffer, static_cast<std::size_t>(count)), target, name);
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            finish(target, name);  // the end, or an error that ends it
            return false;
        }
        return false;
    }
};

}  // namespace

struct Process::State {
    std::string program;
    std::string name;  // the program's file name, for log lines
    std::string log_target;
    pid_t pid = -1;
    FileDescriptor pidfd;
    FileDescriptor output_fd;  // ProcessOutput::pipe: the caller's read end
    LogStream out_log;
    LogStream err_log;
    std::optional<std::chrono::steady_clock::time_point> deadline;

    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    bool reaped = false;
    ExitStatus status;

    void signal(int number) const {
        std::lock_guard lock(mutex);
        // Until the child is reaped its pid (and so its group id) cannot be
        // taken by another process.
        if (!reaped)
            ::kill(-pid, number);
    }

    bool has_exited(short pidfd_events) const {
        if (pidfd)
            return (pidfd_events & (POLLIN | POLLHUP)) != 0;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno == ECHILD;
        return info.si_pid != 0;
    }

    void reap() {
        std::lock_guard lock(mutex);
        siginfo_t info{};
        int result;
        do {
            result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        } while (result != 0 && errno == EINTR);
        if (result == 0) {
            if (info.si_code == CLD_EXITED)
                status.code = info.si_status;
            else
                status.signal = info.si_status;
        }
        reaped = true;
        pidfd.reset();
        ended.notify_all();
    }

    // The watcher: logs the outputs, enforces the time limit and reaps.
    void watch() {
        bool exited = false;
        while (!exited) {
            pollfd fds[3];
            nfds_t count = 0;
            int pidfd_slot = -1;
            if (pidfd) {
                pidfd_slot = static_cast<int>(count);
                fds[count++] = {pidfd.get(), POLLIN, 0};
            }
            int out_slot = -1;
            int err_slot = -1;
            if (out_log.fd) {
                out_slot = static_cast<int>(count);
                fds[count++] = {out_log.fd.get(), POLLIN, 0};
            }
            if (err_log.fd) {
                err_slot = static_cast<int>(count);
                fds[count++] = {err_log.fd.get(), POLLIN, 0};
            }
            int timeout = pidfd ? -1 : kExitCheckMilliseconds;
            if (deadline && !status.timed_out) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                int until_deadline = static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
                timeout = timeout < 0 ? until_deadline : std::min(timeout, until_deadline);
            }
            int ready = ::poll(fds, count, timeout);
            if (ready < 0 && errno != EINTR) {
                log::error(log_target, "Watching {} failed: {}", name, call_error_text("poll", errno));
                break;  // reap below, waiting for the end
            }
            if (deadline && !status.timed_out && std::chrono::steady_clock::now() >= *deadline) {
                {
                    std::lock_guard lock(mutex);
                    status.timed_out = true;
                }
                signal(SIGKILL);
            }
            if (ready <= 0 && pidfd)
                continue;
            if (out_slot >= 0 && fds[out_slot].revents)
                out_log.read_available(log_target, name);
            if (err_slot >= 0 && fds[err_slot].revents)
                err_log.read_available(log_target, name);
            exited = has_exited(pidfd_slot >= 0 ? fds[pidfd_slot].revents : 0);
        }
        // What the child wrote before it ended is in the pipes already; a
        // descendant that keeps them open is not waited for.
        out_log.read_available(log_target, name);
        out_log.finish(log_target, name);
        err_log.read_available(log_target, name);
        err_log.finish(log_target, name);
        reap();
    }
};

namespace {

std::mutex shutdown_mutex;
// Set once the children have been ended: a child started after that would
// be left behind, so none is.
bool children_stopped = false;
std::vector<std::weak_ptr<Process::State>>& shutdown_children() {
    static auto* children = new std::vector<std::weak_ptr<Process::State>>();
    return *children;
}

// A pipe whose both ends close on exec and whose read end (ours) may be
// made not to block.
Result<std::pair<FileDescriptor, FileDescriptor>> make_pipe(bool nonblocking_read) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return call_failed("pipe2", errno);
    std::pair<FileDescriptor, FileDescriptor> owned{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
    if (nonblocking_read)
        ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    return owned;
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// What a child started by fork needs, all of it made before the fork: the
// child of a program with other threads may only make async-signal-safe calls.
struct ForkPlan {
    const char* path = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    const char* working_folder = nullptr;  // none: stays where it is
    int null_fd = -1;                      // /dev/null, for every stream not given
    int out_fd = -1;                       // the child's standard output; -1: /dev/null
    int err_fd = -1;                       // the child's standard error; -1: /dev/null
    int report_fd = -1;                    // the exec's errno goes here when it fails
    pid_t parent = -1;
};

[[noreturn]] void fail_in_child(int report_fd, int errno_value) {
    (void)!::write(report_fd, &errno_value, sizeof errno_value);
    ::_exit(127);
}

void close_descriptors_from(unsigned first, unsigned last) {
    if (first > last)
        return;
    if (::syscall(SYS_close_range, first, last, 0) == 0)
        return;
    rlimit limit{};
    unsigned end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (unsigned fd = first; fd <= last && fd < end; ++fd)
        ::close(static_cast<int>(fd));
}

[[noreturn]] void exec_forked_child(const ForkPlan& plan) {
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction action{};
        action.sa_handler = SIG_DFL;
        ::sigaction(number, &action, nullptr);  // SIGKILL, SIGSTOP and glibc's own refuse: fine
    }
    ::setpgid(0, 0);
    if (::dup2(plan.null_fd, STDIN_FILENO) < 0 || ::dup2(plan.out_fd >= 0 ? plan.out_fd : plan.null_fd, STDOUT_FILENO) < 0 ||
        ::dup2(plan.err_fd >= 0 ? plan.err_fd : plan.null_fd, STDERR_FILENO) < 0)
        fail_in_child(plan.report_fd, errno);
    auto report = static_cast<unsigned>(plan.report_fd);
    close_descriptors_from(3, report - 1);
    close_descriptors_from(report + 1, ~0U);
    if (plan.working_folder && ::chdir(plan.working_folder) != 0)
        fail_in_child(plan.report_fd, errno);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The program may have ended before the line above: then nobody would send it.
    if (::getppid() != plan.parent)
        ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    fail_in_child(plan.report_fd, errno);
}

// Forks and execs `plan`; the pid once the exec has succeeded.
Result<pid_t> fork_and_exec(ForkPlan plan) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return call_failed("pipe2", errno);
    FileDescriptor report_read(report[0]);
    FileDescriptor report_write(report[1]);
    plan.report_fd = report_write.get();
    plan.parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        return call_failed("fork", errno);
    if (pid == 0)
        exec_forked_child(plan);
    report_write.reset();
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return pid;  // the exec closed the report pipe
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return call_failed("execve", got == sizeof child_errno ? child_errno : EIO);
}

// The parent-death signal goes out when the thread that forked the child ends,
// not the process: children that must end with the program are forked on this
// one thread, which lives as long as the program does.
class LastingSpawner {
public:
    static LastingSpawner& instance() {
        static auto* spawner = new LastingSpawner();  // never destroyed: its thread outlives every static
        return *spawner;
    }

    Result<pid_t> spawn(const ForkPlan& plan) {
        std::packaged_task<Result<pid_t>()> job([plan] { return fork_and_exec(plan); });
        auto result = job.get_future();
        {
            std::lock_guard lock(mutex_);
            if (!started_) {
                try {
                    std::thread([this] { serve(); }).detach();
                } catch (const std::system_error& error) {
                    return fail(fmt::format("Could not start the spawning thread: {}", error.what()));
                }
                started_ = true;
            }
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return result.get();
    }

private:
    void serve() {
        // Signals are for the program's other threads; the children start with none blocked.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            std::packaged_task<Result<pid_t>()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<Result<pid_t>()>> jobs_;
    bool started_ = false;
};

}  // namespace

std::string ExitStatus::text() const {
    if (code)
        return fmt::format("exit status: {}", *code);
    if (signal) {
        const char* abbreviation = sigabbrev_np(*signal);
        if (abbreviation)
            return fmt::format("signal: {} (SIG{})", *signal, abbreviation);
        return fmt::format("signal: {}", *signal);
    }
    return "unknown";
}

Result<Process> Process::start(ProcessOptions options) {
    if (options.program.empty())
        return fail("no program to start");
    auto state = std::make_shared<State>();
    state->program = options.program;
    state->name = std::filesystem::path(options.program).filename().string();
    state->log_target = options.log_target;
    if (options.time_limit)
        state->deadline = std::chrono::steady_clock::now() + *options.time_limit;

    SpawnSetup setup;
    posix_spawn_file_actions_t* actions = setup.actions();
    posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Write ends the child gets; ours are closed once it has them.
    FileDescriptor out_write;
    FileDescriptor err_write;
    if (options.output == ProcessOutput::discard) {
        posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        auto out = TRY(make_pipe(options.output == ProcessOutput::log));
        (options.output == ProcessOutput::log ? state->out_log.fd : state->output_fd) = std::move(out.first);
        out_write = std::move(out.second);
        posix_spawn_file_actions_adddup2(actions, out_write.get(), STDOUT_FILENO);
        if (options.discard_errors) {
            posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        } else if (options.errors_with_output && options.output == ProcessOutput::pipe) {
            posix_spawn_file_actions_adddup2(actions, out_write.get(), STDERR_FILENO);
        } else {
            auto err = TRY(make_pipe(true));
            state->err_log.fd = std::move(err.first);
            err_write = std::move(err.second);
            posix_spawn_file_actions_adddup2(actions, err_write.get(), STDERR_FILENO);
        }
    }
    // Nothing of ours leaks into the child, whoever forgot O_CLOEXEC.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
    if (!options.working_folder.empty())
        posix_spawn_file_actions_addchdir_np(actions, options.working_folder.c_str());

    posix_spawnattr_t* attributes = setup.attributes();
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(attributes, &signals);
    posix_spawnattr_setpgroup(attributes, 0);  // a group of its own, killed as one
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(options.program.data());
    for (auto& argument : options.arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Held from the check to the registration, so the ending cannot slip
    // between a child's start and its entry in the list.
    std::unique_lock shutdown_lock(shutdown_mutex, std::defer_lock);
    if (options.kill_at_shutdown) {
        shutdown_lock.lock();
        if (children_stopped)
            return fail(fmt::format("{} not started: the program is ending", options.program));
    }
    pid_t pid = -1;
    if (options.end_with_program) {
        auto path = find_program(options.program);
        if (!path) {
            // What execvp would have found.
            return call_failed("execve", ENOENT);
        }
        std::string resolved = path->string();
        FileDescriptor null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd)
            return call_failed("open", errno);
        ForkPlan plan;
        plan.path = resolved.c_str();
        plan.argv = argv.data();
        plan.envp = environ;
        plan.working_folder = options.working_folder.empty() ? nullptr : options.working_folder.c_str();
        plan.null_fd = null_fd.get();
        plan.out_fd = out_write.get();
        const bool merged = options.errors_with_output && options.output == ProcessOutput::pipe &&
                            !options.discard_errors;
        plan.err_fd = merged ? out_write.get() : err_write.get();
        auto forked = LastingSpawner::instance().spawn(plan);
        out_write.reset();
        err_write.reset();
        pid = TRY(std::move(forked));
    } else {
        int spawned = ::posix_spawnp(&pid, options.program.c_str(), actions, attributes, argv.data(), environ);
        out_write.reset();
        err_write.reset();
        if (spawned != 0)
            return call_failed("posix_spawn", spawned);
    }
    state->pid = pid;
    // Without pidfds (old kernels, some sandboxes) the watcher polls for the exit.
    // (glibc 2.36 declares pidfd_open without C linkage, hence the raw call.)
    state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    if (options.kill_at_shutdown) {
        auto& children = shutdown_children();
        std::erase_if(children, [](const auto& child) { return child.expired(); });
        children.push_back(state);
        shutdown_lock.unlock();
    }
    try {
        std::thread([state] { state->watch(); }).detach();
    } catch (const std::system_error& error) {
        // Without a watcher nobody would reap it.
        ::kill(-pid, SIGKILL);
        state->reap();
        return fail(fmt::format("Could not watch {}: {}", state->name, error.what()));
    }
    return Process(std::move(state));
}

pid_t Process::pid() const { return state_->pid; }
const std::string& Process::program() const { return state_->program; }

ExitStatus Process::wait() const {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [&] { return state_->reaped; });
    return state_->status;
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->ended.wait_for(lock, timeout, [&] { return state_->reaped; }))
        return std::nullopt;
    return state_->status;
}

bool Process::running() const {
    std::lock_guard lock(state_->mutex);
    return !state_->reaped;
}

void Process::terminate() const { state_->signal(SIGTERM); }
void Process::kill() const { state_->signal(SIGKILL); }

int Process::output_fd() const { return state_->output_fd.get(); }

Result<std::string> Process::read_output() const {
    if (!state_->output_fd)
        return fail("the child's output is not a pipe");
    std::string output;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(state_->output_fd.get(), buffer, sizeof buffer);
        if (count > 0) {
            output.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            return output;
        } else if (errno != EINTR) {
            return call_failed("read", errno);
        }
    }
}

Result<CompletedProcess> run_process(ProcessOptions options) {
    options.output = ProcessOutput::pipe;
    auto process = TRY(Process::start(std::move(options)));
    auto output = process.read_output();
    auto status = process.wait();
    if (!output)
        return std::unexpected(output.error());
    return CompletedProcess{status, std::move(*output)};
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    auto executable = [](const std::filesystem::path& path) {
        struct stat info{};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path path(name);
        return executable(path) ? std::optional(path) : std::nullopt;
    }
    const char* search = std::getenv("PATH");
    std::string_view folders = search ? search : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::size_t end = folders.find(':');
        std::string_view folder = folders.substr(0, end);
        // An empty entry is the working folder, as execvp has it.
        auto candidate = (folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder)) / name;
        if (executable(candidate))
            return candidate;
        if (end == std::string_view::npos)
            return std::nullopt;
        folders.remove_prefix(end + 1);
    }
}

void stop_children_at_shutdown(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<Process::State>> children;
    {
        std::lock_guard lock(shutdown_mutex);
        for (auto& weak : shutdown_children())
            if (auto child = weak.lock())
                children.push_back(std::move(child));
        shutdown_children().clear();
        children_stopped = true;
    }
    for (auto& child : children)
        child->signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& child : children) {
        std::unique_lock lock(child->mutex);
        if (child->ended.wait_until(lock, deadline, [&] { return child->reaped; }))
            continue;
        lock.unlock();
        child->signal(SIGKILL);
        lock.lock();
        // A killed process ends at once; the bound only guards against a
        // child stuck in the kernel.
        child->ended.wait_for(lock, grace, [&] { return child->reaped; });
    }
}

}  // namespace odb::platform
