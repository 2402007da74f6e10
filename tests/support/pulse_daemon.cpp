#include "support/pulse_daemon.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include <pulse/simple.h>

#include "core/file_descriptor.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path make_private_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "odb-pulse-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

bool accepts(const std::filesystem::path& socket_path) {
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

namespace {

std::string format_arguments(const PulseDaemon::Format& format) {
    return " format=" + format.sample_format + " rate=" + std::to_string(format.rate) +
           " channels=" + std::to_string(format.channels);
}

std::string described(const char* key, const std::string& description) {
    return std::string(" ") + key + "='device.description=\"" + description + "\"'";
}

}  // namespace

std::string PulseDaemon::null_sink(const std::string& name, const std::string& description, const Format& format) {
    return "module-null-sink sink_name=" + name + described("sink_properties", description) + format_arguments(format);
}

std::string PulseDaemon::null_source(const std::string& name, const std::string& description, const Format& format) {
    // The null source takes its description as an argument of its own.
    return "module-null-source source_name=" + name + " description='" + description + "'" + format_arguments(format);
}

std::string PulseDaemon::pipe_source(const std::string& name, const std::string& description,
                                     const std::filesystem::path& fifo, const Format& format) {
    return "module-pipe-source source_name=" + name + " file=" + fifo.string() +
           described("source_properties", description) + format_arguments(format);
}

PulseDaemon::PulseDaemon(std::vector<std::string> modules, bool with_default_sink) {
    folder_ = make_private_folder();
    if (folder_.empty())
        return;
    for (const char* sub : {"home", "runtime", "runtime/pulse", "home/.config"})
        std::filesystem::create_directories(folder_ / sub);
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    auto socket_path = folder_ / "runtime/native";
    // The daemon's own sample format: a sink in any other format makes a new
    // stream wait for a reconfiguration of up to two seconds.
    std::string sink = "module-null-sink sink_name=odb_test_sink format=s16le rate=" + std::to_string(kRate) +
                       " channels=" + std::to_string(kChannels);
    std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_path.string();
    std::vector<std::string> argv{"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "PULSE_SERVER",
                                  "HOME=" + (folder_ / "home").string(),
                                  "XDG_CONFIG_HOME=" + (folder_ / "home/.config").string(),
                                  "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                                  "PULSE_RUNTIME_PATH=" + (folder_ / "runtime/pulse").string(), "pulseaudio", "-n",
                                  "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                  "--disable-shm=yes", "--realtime=no", "--high-priority=no",
                                  "--disallow-module-loading=no", "--log-target=stderr", "--log-level=info"};
    if (with_default_sink)
        modules.insert(modules.begin(), sink);
    for (auto& module : modules) {
        argv.push_back("-L");
        argv.push_back(std::move(module));
    }
    argv.push_back("-L");
    argv.push_back(protocol);
    process_ = ChildProcess(argv, folder_, folder_ / "daemon.log");
    if (!process_.started())
        return;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && process_.running()) {
        if (accepts(socket_path)) {
            started_ = true;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

PulseDaemon::~PulseDaemon() {
    process_.stop();
    std::error_code ignored;
    if (!folder_.empty())
        std::filesystem::remove_all(folder_, ignored);
}

std::string PulseDaemon::server() const { return "unix:" + (folder_ / "runtime/native").string(); }

std::string PulseDaemon::log() const {
    std::ifstream file(folder_ / "daemon.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int PulseDaemon::load_module(const std::string& module_line) const {
    auto space = module_line.find(' ');
    std::vector<std::string> argv{"env", "PULSE_SERVER=" + server(), "pactl", "load-module",
                                  module_line.substr(0, space)};
    // pactl hands every further argument on as one argument string.
    if (space != std::string::npos)
        argv.push_back(module_line.substr(space + 1));
    int exit_code = -1;
    auto output = run_and_capture(argv, &exit_code);
    if (!output || exit_code != 0)
        return -1;
    try {
        return std::stoi(*output);
    } catch (const std::exception&) {
        return -1;
    }
}

bool PulseDaemon::unload_module(int index) const {
    int exit_code = -1;
    auto output = run_and_capture({"env", "PULSE_SERVER=" + server(), "pactl", "unload-module", std::to_string(index)},
                                  &exit_code);
    return output && exit_code == 0;
}

bool PulseDaemon::capturing() const {
    int exit_code = -1;
    auto output = run_and_capture({"env", "LC_ALL=C", "PULSE_SERVER=" + server(), "pactl", "list", "source-outputs"},
                                  &exit_code);
    return output && exit_code == 0 && output->find("Corked: no") != std::string::npos;
}

void PulseDaemon::kill() {
    if (process_.started() && process_.running()) {
        ::kill(process_.pid(), SIGKILL);
        process_.wait_for_exit(std::chrono::seconds(20));
    }
}

std::unique_ptr<PulseDaemon::Recording> PulseDaemon::record() const {
    return std::unique_ptr<Recording>(new Recording(server()));
}

PulseDaemon::Recording::Recording(const std::string& server) {
    std::promise<bool> opened;
    auto ready = opened.get_future();
    reader_ = std::thread([this, server, opened = std::move(opened)]() mutable {
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = kRate;
        spec.channels = kChannels;
        // Small fragments, so the recording follows the sink closely.
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(sizeof(float) * kChannels * kRate / 100);
        int error = 0;
        pa_simple* stream = pa_simple_new(server.c_str(), "odb-test-recorder", PA_STREAM_RECORD,
                                          "odb_test_sink.monitor", "monitor", &spec, nullptr, &attributes, &error);
        opened.set_value(stream != nullptr);
        if (!stream)
            return;
        std::vector<float> chunk(static_cast<std::size_t>(kChannels * kRate / 100));
        while (!stopping_) {
            if (pa_simple_read(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
                std::lock_guard lock(mutex_);
                failed_ = true;
                grew_.notify_all();
                break;
            }
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), chunk.begin(), chunk.end());
            grew_.notify_all();
        }
        pa_simple_free(stream);
    });
    started_ = ready.get();
    // An idle null sink sleeps for up to two seconds before it notices a new
    // stream; once the monitor delivers, the sink runs and a sound played
    // now is recorded whole.
    if (started_)
        started_ = wait_for_more_frames(kRate / 10);
}

PulseDaemon::Recording::~Recording() {
    stopping_ = true;
    if (reader_.joinable())
        reader_.join();
}

bool PulseDaemon::Recording::wait_for_more_frames(std::size_t frames) {
    std::unique_lock lock(mutex_);
    std::size_t target = samples_.size() + frames * kChannels;
    // The monitor runs in real time; the bound only guards a stalled daemon.
    return grew_.wait_for(lock, 60s, [&] { return failed_ || samples_.size() >= target; }) && !failed_;
}

std::size_t PulseDaemon::Recording::sample_count() {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

std::vector<float> PulseDaemon::Recording::samples_from(std::size_t first) {
    std::lock_guard lock(mutex_);
    if (first >= samples_.size())
        return {};
    return {samples_.begin() + static_cast<std::ptrdiff_t>(first), samples_.end()};
}

std::vector<float> PulseDaemon::Recording::stop() {
    stopping_ = true;
    if (reader_.joinable())
        reader_.join();
    std::lock_guard lock(mutex_);
    return samples_;
}

}  // namespace odb::testing
