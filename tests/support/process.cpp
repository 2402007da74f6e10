#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "core/file_descriptor.h"

namespace odb::testing {
namespace {

std::vector<char*> c_arguments(const std::vector<std::string>& argv) {
    std::vector<char*> result;
    for (const auto& argument : argv)
        result.push_back(const_cast<char*>(argument.c_str()));
    result.push_back(nullptr);
    return result;
}

int exit_code_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& working_folder,
                           const std::filesystem::path& output_file) {
    auto arguments = c_arguments(argv);
    pid_ = ::fork();
    if (pid_ == 0) {
        if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0)
            ::_exit(126);
        if (!output_file.empty()) {
            int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
        }
        ::setpgid(0, 0);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), exit_code_(other.exit_code_) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        exit_code_ = other.exit_code_;
        other.pid_ = -1;
    }
    return *this;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (exit_code_ || pid_ <= 0)
        return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            exit_code_ = exit_code_of(status);
            return exit_code_;
        }
        if (result < 0 || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ChildProcess::running() { return pid_ > 0 && !wait_for_exit(std::chrono::milliseconds(0)); }

void ChildProcess::stop() {
    if (pid_ <= 0 || exit_code_)
        return;
    ::kill(pid_, SIGTERM);
    if (!wait_for_exit(std::chrono::seconds(5))) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait_for_exit(std::chrono::seconds(5));
    }
}

std::optional<ChildProcess> start_with_pid(pid_t pid, const std::vector<std::string>& argv,
                                           const std::filesystem::path& working_folder,
                                           const std::filesystem::path& output_file) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        if (!(last << pid - 1 << std::flush))
            return std::nullopt;
        last.close();
        ChildProcess child(argv, working_folder, output_file);
        if (child.pid() == pid)
            return child;
    }
    return std::nullopt;
}

int free_loopback_port() {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        FileDescriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<std::string> run_and_capture(const std::vector<std::string>& argv, int* exit_code) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return std::nullopt;
    FileDescriptor from_child(pipe_fds[0]);
    FileDescriptor to_parent(pipe_fds[1]);
    auto arguments = c_arguments(argv);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves by exec or _exit: no destructor closes for it.
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
    to_parent.reset();
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(from_child.get(), buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(n));
    from_child.reset();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (exit_code)
        *exit_code = exit_code_of(status);
    return output;
}

}  // namespace odb::testing
