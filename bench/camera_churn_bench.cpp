// The program's memory over a long run of camera churn: the real program on
// a private PipeWire daemon, cameras added six at a time and removed again,
// 800 add/remove pairs. A tray program runs for weeks; what a camera's
// pictures took must go back to the system when the camera ends.
//   build/bench/camera_churn_bench [pairs]
// Prints the resident size after start-up and after the churn (goal: within
// 20 MB of the start; docs/performance.md).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/headless_program.h"
#include "support/pipewire_daemon.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAtATime = 6;

// VmRSS of the process in kB; 0 when it cannot be read.
long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

// The resident size once it has stopped falling (threads of cameras just
// removed are still ending for a moment).
long settled_kb(pid_t pid) {
    long last = resident_kb(pid);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        long now = resident_kb(pid);
        if (now >= last && i >= 5)
            return now;
        last = now;
    }
    return last;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::stoi(argv[1]) : 800;
    odb::testing::TempHome home;
    odb::testing::PipeWireDaemon daemon;
    if (!daemon.started()) {
        std::cerr << "PipeWire daemon did not start:\n" << daemon.log();
        return 1;
    }
    home.set_env("PIPEWIRE_REMOTE", daemon.remote());
    odb::testing::HeadlessProgram program(home);
    if (!program.start()) {
        std::cerr << "program did not start:\n" << program.output();
        return 1;
    }
    const pid_t pid = program.process().pid();
    const long start_kb = settled_kb(pid);
    std::printf("RSS after start-up: %.1f MB\n", start_kb / 1024.0);
    int done = 0;
    auto start_time = std::chrono::steady_clock::now();
    for (int round = 0; done < pairs; ++round) {
        std::vector<std::string> ids;
        for (int i = 0; i < kAtATime && done + static_cast<int>(ids.size()) < pairs; ++i) {
            auto reply = program.invoke("add_camera_input", R"({"name":"Churn )" + std::to_string(i) + "\"}");
            auto model = nlohmann::json::parse(reply.body, nullptr, false);
            if (reply.status != 200 || !model.is_object() || model["outputs"].empty()) {
                std::cerr << "add_camera_input failed: " << reply.status << " " << reply.body << "\n";
                return 1;
            }
            ids.push_back(model["outputs"].back()["id"].get<std::string>());
        }
        for (const auto& id : ids) {
            auto reply = program.invoke("remove_virtual_camera", nlohmann::json({{"id", id}}).dump());
            if (reply.status != 200) {
                std::cerr << "remove_virtual_camera failed: " << reply.status << " " << reply.body << "\n";
                return 1;
            }
        }
        done += static_cast<int>(ids.size());
        if (round % 20 == 0)
            std::printf("  %d pairs: %.1f MB\n", done, resident_kb(pid) / 1024.0);
    }
    const long end_kb = settled_kb(pid);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    std::printf("RSS after %d pairs (%d at a time): %.1f MB, %+.1f MB from the start (%.0f s)\n", pairs, kAtATime,
                end_kb / 1024.0, (end_kb - start_kb) / 1024.0, seconds);
    return 0;
}
