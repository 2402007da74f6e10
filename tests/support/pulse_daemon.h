#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace odb::testing {

// A device's sample format, as the server's modules spell it ("s16le",
// "float32le", ...); by default the daemon's own.
struct PulseFormat {
    std::string sample_format = "s16le";
    int rate = 44100;
    int channels = 2;
};

// A private PulseAudio daemon with one null sink as its default output:
// its own HOME, runtime folder and socket, no session bus, no saved stream
// volumes; stopped by its pid and removed at destruction.
class PulseDaemon {
public:
    static constexpr int kRate = 44100;
    static constexpr int kChannels = 2;  // the sink: 16-bit, 44.1 kHz, stereo

    using Format = PulseFormat;
    // Module lines for further devices; descriptions may hold spaces.
    static std::string null_sink(const std::string& name, const std::string& description, const Format& format = {});
    static std::string null_source(const std::string& name, const std::string& description,
                                   const Format& format = {});
    // A source that records what the test writes into the named pipe `fifo`.
    static std::string pipe_source(const std::string& name, const std::string& description,
                                   const std::filesystem::path& fifo, const Format& format = {});

    // With `with_default_sink` false the daemon starts without any device.
    explicit PulseDaemon(std::vector<std::string> modules = {}, bool with_default_sink = true);
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    bool started() const { return started_; }
    // "unix:/.../native": what PULSE_SERVER must hold for a client.
    std::string server() const;
    std::string log() const;
    // The daemon's private folder (a place for pipe sources' named pipes).
    const std::filesystem::path& folder() const { return folder_; }

    // Loads a module while the daemon runs; its index, or -1.
    int load_module(const std::string& module_line) const;
    bool unload_module(int index) const;
    // Whether some client's capture stream is running (set up and not paused).
    bool capturing() const;
    // Kills the daemon outright, as a crash would, and waits for its end.
    void kill();

    // Records the null sink's monitor from now on (as float samples).
    class Recording {
    public:
        ~Recording();
        bool started() const { return started_; }
        // Waits until `frames` more frames than now have been recorded.
        bool wait_for_more_frames(std::size_t frames);
        // The number of samples (frames × channels) recorded so far.
        std::size_t sample_count();
        // The samples recorded from sample `first` on, interleaved.
        std::vector<float> samples_from(std::size_t first);
        // Ends the recording and gives every sample, interleaved.
        std::vector<float> stop();

    private:
        friend class PulseDaemon;
        explicit Recording(const std::string& server);
        std::mutex mutex_;
        std::condition_variable grew_;
        std::vector<float> samples_;
        std::atomic<bool> stopping_{false};
        bool started_ = false;
        bool failed_ = false;
        std::thread reader_;
    };
    std::unique_ptr<Recording> record() const;

private:
    std::filesystem::path folder_;
    bool started_ = false;
    ChildProcess process_;
};

}  // namespace odb::testing
