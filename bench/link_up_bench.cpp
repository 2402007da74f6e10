// The link-up with many notification profiles: the real program against a
// real mosquitto broker in a private home, started with 10 and then 200
// profiles (from the second start on, every button is retained and read back).
//   build/bench/link_up_bench [runs]
// Prints, per profile count, the time from the start to "Device should now
// appear in Home Assistant!" on the Logs page, the loads of
// notifications.toml and the bytes the start wrote to the log files (goal:
// 200 profiles about as fast as 10; docs/performance.md).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/headless_program.h"
#include "support/mosquitto_broker.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using odb::testing::HeadlessProgram;

std::string profiles_file(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += fmt::format("[profiles.p{0:03}]\nname = \"p{0:03}\"\ntitle = \"Title {0}\"\nmessage = \"M {0}\"\n"
                            "sound_path = \"/home/user/sounds/bell{0}.wav\"\nenabled = true\nvolume = 1.0\n"
                            "muted = false\n\n",
                            i);
    return text;
}

std::uintmax_t folder_bytes(const std::filesystem::path& folder) {
    std::uintmax_t bytes = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        bytes += entry.file_size(ignored);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::stoi(argv[1]) : 3;
    odb::testing::MosquittoBroker broker;
    if (!broker.started()) {
        std::cerr << "mosquitto did not start:\n" << broker.log();
        return 1;
    }
    std::cout << "profiles | link-up (median of " << runs << " starts) | loads by then (last start) | log files (last start)\n";
    for (int count : {10, 200}) {
        odb::testing::TempHome home;
        odb::testing::write_file(home.work() / "config.toml",
                                 fmt::format("[mqtt]\nbroker = \"127.0.0.1\"\nport = {}\n", broker.port()));
        odb::testing::write_file(home.work() / "notifications.toml", profiles_file(count));
        const auto logs = home.data_home() / "io.orvanta.deskbridge" / "logs";
        {
            std::vector<double> seconds;
            std::size_t loads = 0;
            std::uintmax_t written = 0;
            for (int run = 0; run < runs; ++run) {
                std::filesystem::remove_all(logs);
                std::filesystem::remove(home.root() / "bridge.json");
                HeadlessProgram program(home);
                auto begun = std::chrono::steady_clock::now();
                if (!program.start()) {
                    std::cerr << "the program did not start:\n" << program.output();
                    return 1;
                }
                bool up = HeadlessProgram::eventually([&] {
                    return program.invoke("get_logs").body.find("Device should now appear in Home Assistant!") !=
                           std::string::npos;
                }, 120s);
                if (!up) {
                    std::cerr << "no link-up:\n" << program.output();
                    return 1;
                }
                seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
                loads = program.count_log("app_lib::notifications_config",
                                          "Loaded notifications configuration from notifications.toml");
                program.process().stop();
                written = folder_bytes(logs);
            }
            std::sort(seconds.begin(), seconds.end());
            std::cout << fmt::format("{} | {:.2f} s | {} | {} bytes\n", count, seconds[seconds.size() / 2], loads,
                                     written);
        }
    }
    return 0;
}
