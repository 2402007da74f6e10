#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/atomic_file.h"
#include "core/channel.h"

namespace {

// One sender and one receiver passing small messages, as the command loop does.
void channel_round_trip(benchmark::State& state) {
    for (auto _ : state) {
        auto [sender, receiver] = odb::make_channel<int>(100);
        std::thread producer([s = std::move(sender)]() mutable {
            for (int i = 0; i < 10'000; ++i)
                (void)s.send(i);
        });
        int received = 0;
        while (receiver.receive())
            ++received;
        producer.join();
        benchmark::DoNotOptimize(received);
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(channel_round_trip);

// A whole-file save of a typical config.toml, fsync included.
void atomic_save(benchmark::State& state) {
    auto folder = std::filesystem::temp_directory_path() / "odb-bench-save";
    std::filesystem::create_directories(folder);
    std::string content(1200, 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(odb::replace_file_atomically(folder / "config.toml", content));
    std::filesystem::remove_all(folder);
}
BENCHMARK(atomic_save);

}  // namespace
