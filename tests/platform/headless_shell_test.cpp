/*
 * Tests the headless shell: its loopback HTTP bridge and bridge file, who the bridge admits, its
 * limits on connections, bodies and slow clients, its event streams, and the window, tray and
 * listener front that it shares with the GTK shell. The HeadlessShellTest fixture runs the shell
 * on a thread of its own with a "main" and a "splash" window and a tray. It installs handlers that
 * write what they see into a list guarded by a mutex, and the test thread takes that list and
 * checks it. Tests talk to the bridge through curl (request), through EventStream for event
 * streams, and through RawClient for hand-built bytes. TearDown asks the shell to exit, joins its
 * thread and the threads that send late replies, and removes the test's folder.
 */
#include "platform/headless/headless_shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <glib.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "support/wait.h"

namespace odb::platform {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// status stays 0 when curl got no answer (a refused connection, a reset or the 20 s timeout),
// which tests use to tell a transport failure from an HTTP status.
struct Response {
    long status = 0;
    std::string body;
    std::string headers;
};

// The write and header callback for curl. Returning size * count tells curl that every byte was
// taken; any other count makes curl stop the transfer with an error.
size_t append_to_string(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Sends one request with the given method and returns its status, body and raw header text. The
// header list is built before the request and freed after curl_easy_perform returns.
Response request(const std::string& method, const std::string& url, const std::string& body = {},
                 const std::vector<std::string>& headers = {}) {
    Response response;
    CURL* curl = curl_easy_init();
    curl_slist* header_list = nullptr;
    for (const auto& header : headers)
        header_list = curl_slist_append(header_list, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The method goes out exactly as given, so the same helper sends GET, POST and the calls that
    // the bridge must answer with 405.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Only POST carries a body; a GET to /invoke/echo goes out without one.
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        // An explicit size, so curl sends exactly body.size() bytes and does not measure the text
        // itself.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_to_string);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    // Bounds each call at 20 s, so a server that never answers shows as status 0 and does not hang
    // the test.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // On a failed transfer the status is left at 0.
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_slist_free_all(header_list);
    curl_easy_cleanup(curl);
    return response;
}

// An event stream read on a thread of its own until the server ends it.
class EventStream {
public:
    // The reader thread starts at once and captures this, so an EventStream must never be moved.
    // curl_easy_perform blocks on that thread until the server ends the stream.
    explicit EventStream(std::string url) {
        reader_ = std::thread([this, url = std::move(url)] {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &EventStream::receive);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
            curl_easy_perform(curl);
            curl_easy_cleanup(curl);
            // ended_ is set under the lock and waiters are notified, so wait_for stops waiting
            // when the stream ends without the text.
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    // Joining waits until the server ends the stream, and curl has no timeout here. Tests that
    // open a stream therefore end the shell before the stream goes out of scope.
    ~EventStream() {
        if (reader_.joinable())
            reader_.join();
    }

    // Waits until the received text contains `text` (or the stream ended).
    bool wait_for(const std::string& text) {
        std::unique_lock lock(mutex_);
        // Wakes on each received chunk and at the end. The text is checked again afterwards, so a
        // stream that ended without it gives false.
        changed_.wait(lock, [&] { return ended_ || received_.find(text) != std::string::npos; });
        return received_.find(text) != std::string::npos;
    }
    // Call at most once: std::thread::join throws when the thread was already joined.
    void join() { reader_.join(); }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // The (event, data) pairs received.
    std::vector<std::pair<std::string, json>> events() {
        // Each event is taken as an "event: " line followed by a single "data: " line, whose JSON
        // is parsed. For "event: a\ndata: {}\n\n", line_end is 8, the data starts at 8 + 7 = 15
        // and the next newline is at 17, so the data is "{}". Comment lines such as ": connected"
        // are skipped because they do not match "event: ".
        std::vector<std::pair<std::string, json>> events;
        std::string text = received();
        std::size_t at = 0;
        while ((at = text.find("event: ", at)) != std::string::npos) {
            std::size_t line_end = text.find('\n', at);
            std::string name = text.substr(at + 7, line_end - at - 7);
            std::size_t data_end = text.find('\n', line_end + 1);
            // Stepping past the line break and "data: " (7 characters); json::parse throws when a
            // data line is not JSON.
            events.emplace_back(name, json::parse(text.substr(line_end + 7, data_end - line_end - 7)));
            at = data_end;
        }
        return events;
    }

private:
    // A static curl callback that gets the object back through CURLOPT_WRITEDATA. It appends under
    // the mutex and wakes every waiter on each chunk.
    static size_t receive(char* data, size_t size, size_t count, void* self_pointer) {
        auto* self = static_cast<EventStream*>(self_pointer);
        std::lock_guard lock(self->mutex_);
        self->received_.append(data, size * count);
        self->changed_.notify_all();
        return size * count;
    }

    // Guards received_ and ended_, which the reader thread writes and the test thread reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    bool ended_ = false;
    // Assigned in the constructor body, after all the members it uses have been constructed.
    std::thread reader_;
};

// A client on a bare TCP socket, for requests curl would never send and
// for readers that stop reading.
class RawClient {
public:
    // `receive_buffer` > 0: the socket's receive buffer, set before connecting.
    explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
        // A blocking socket, so every send and recv waits until the timeouts set below end it.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect so that the smaller buffer shapes the window this connection
        // advertises. The stalled event reader uses 4096 so that the server's sends back up
        // quickly.
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        // Bounds a wait that would otherwise hang the test on a fault.
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure the descriptor stays open; tests check connected() before they use it.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
            // SIGPIPE, which would end the test process.
            ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            // A peer that closed or reset, or a send that waited 30 s, ends the loop with false; a
            // partial send only moves the view forward.
            if (sent <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Reads until the server closes the connection; false when it did not
    // (a timeout).
    bool read_to_end() {
        char buffer[65536];
        while (true) {
            ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
            // The server's orderly close.
            if (count == 0)
                return true;
            // A server that closes while request bytes are still unread sends a reset, and that
            // also counts as an end here. A recv timeout (EAGAIN) does not.
            if (count < 0)
                return errno == ECONNRESET;
            received_.append(buffer, static_cast<std::size_t>(count));
        }
    }
    // Reads until the server ends its side in order (not by a reset); false
    // on a reset or a timeout.
    bool read_to_orderly_end() {
        char buffer[65536];
        while (true) {
            ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count == 0)
                return true;
            // A reset fails here too, which lets tests require an answer followed by a clean
            // close.
            if (count < 0)
                return false;
            received_.append(buffer, static_cast<std::size_t>(count));
        }
    }
    // Stops at the first appearance of the text. Bytes that arrived after it stay in received_.
    // Returns false on a close, an error or a timeout before the text was seen.
    bool read_until(std::string_view text) {
        char buffer[4096];
        while (received_.find(text) == std::string::npos) {
            ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count <= 0)
                return false;
            received_.append(buffer, static_cast<std::size_t>(count));
        }
        return true;
    }
    const std::string& received() const { return received_; }
    int fd() const { return fd_; }
    // The status of the answer received, 0 before one arrived.
    long status() const {
        // Reads the first answer only. For "HTTP/1.1 403 Forbidden", characters 9 to 11 are "403";
        // the size check makes sure those three characters are there.
        if (!received_.starts_with("HTTP/1.1 ") || received_.size() < 12)
            return 0;
        return std::stol(received_.substr(9, 3));
    }
    void close() {
        // Idempotent: the descriptor is set to -1 after the first close, so the destructor never
        // closes it twice.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string received_;
};

// The directory iterator holds a descriptor of its own while it counts, so counts are only
// compared with a baseline taken the same way.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

WindowOptions window_options(std::string label, LogicalSize size) {
    WindowOptions options;
    options.label = std::move(label);
    options.title = "Orvanta Desk Bridge";
    options.inner_size = size;
    return options;
}

// The shell running on a thread of its own, as in the program; the test
// thread plays pages, scripts and feature code.
class HeadlessShellTest : public ::testing::Test {
protected:
    // The folder name holds the process id and the test name, so separate processes and separate
    // tests never share a bridge file.
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("odb-headless-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }

    // Starts the shell on shell_thread_ and returns once its loop runs. The optional setup runs
    // inside run's setup callback on the shell thread, after the tray menu is set.
    void start(std::function<Result<void>(HeadlessShell&)> setup = nullptr) {
        AppDescription description;
        auto main = window_options("main", {900, 700});
        // The minimum size is in logical pixels; at scale 1.25 it holds main at no less than
        // 1000x750 physical.
        main.min_size = LogicalSize{800, 600};
        main.position = LogicalPosition{100, 50};
        description.windows.push_back(main);
        auto splash = window_options("splash", {640, 360});
        splash.focused = false;
        description.windows.push_back(splash);
        description.tray_icon = "icons/32x32.png";

        HeadlessOptions options;
        options.bridge_file = folder_ / "bridge" / "bridge.json";
        options.primary_monitor = parse_monitor_option("2560x1440@1.25").value();
        // The work area stops 40 px short of the monitor's height. A maximized window fills this
        // area: 2560x1400.
        options.primary_monitor->work_area = {{0, 0}, {2560, 1400}};

        std::promise<bool> ready;
        auto started = ready.get_future();
        // Mutable so that the moved promise can be set. The description, options and setup are
        // copied into the thread.
        shell_thread_ = std::thread([this, description, options, setup, ready = std::move(ready)]() mutable {
            auto created = HeadlessShell::create(description, options);
            // A failed create reports the failure and sets the promise to false, so start fails
            // its own assertion instead of waiting forever.
            if (!created) {
                ADD_FAILURE() << created.error().full_text();
                ready.set_value(false);
                return;
            }
            // The shell belongs to this thread. The test thread reaches it only through shell_,
            // which is published under shell_mutex_.
            std::unique_ptr<HeadlessShell> owned = std::move(*created);
            {
                std::lock_guard lock(shell_mutex_);
                shell_ = owned.get();
            }
            // The handlers are installed before run, so they are in place for the first window
            // events.
            install_handlers();
            // Blocks until exit. exit_code_ is read only after the thread has been joined.
            exit_code_ = owned->run([&]() -> Result<void> {
                TRY(owned->set_tray_menu({{"show", "Show Window"}, {"quit", "Quit"}}));
                if (setup)
                    TRY(setup(*owned));
                // Once the loop runs, and the start's window events are delivered.
                owned->post([&ready] { ready.set_value(true); });
                return {};
            });
            // shell_ is cleared under the lock before the shell is destroyed, so TearDown's exit
            // call never reaches a destroyed shell.
            std::lock_guard lock(shell_mutex_);
            shell_ = nullptr;
            owned.reset();
        });
        // Returns once the posted task has run inside the loop, or fails when create failed.
        ASSERT_TRUE(started.get());
        url_ = shell_->bridge_url();
        token_ = shell_->bridge_token();
    }

    void install_handlers() {
        // Records every call, then answers by command name. Returning false makes the bridge
        // answer 404 "Command <name> not found".
        shell_->set_command_handler([this](Invocation call) {
            record("invoke " + call.command + " from " + call.window_label);
            if (call.command == "echo") {
                // The argument text is resolved as it came, which the large-body test relies on to
                // compare bytes.
                call.resolve(call.arguments);
            } else if (call.command == "fails") {
                call.reject("broken");
            } else if (call.command == "twice") {
                // AnswersInvocations expects 1, so only the first resolve reaches the caller.
                call.resolve("1");
                call.resolve("2");
            } else if (call.command == "garbled") {
                // Not JSON; the bridge turns it into 500 "The command's reply is not valid JSON".
                call.resolve("{oops");
            } else if (call.command == "later") {
                // The reply comes from another thread after the handler returned.
                late_replies_.emplace_back([call] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    call.resolve(R"({"late":true})");
                });
            } else if (call.command == "focus_splash") {
                (void)shell_->focus_window("splash");
                // Recorded before the focus event: CloseRequestGoesThroughTheHandler expects the
                // event only after this entry.
                record("focus_window returned");
                call.resolve("null");
            } else if (call.command == "emit") {
                (void)shell_->emit("from-main", call.arguments);
                call.resolve("null");
            } else {
                return false;
            }
            return true;
        });
        // An empty prefix matches every label, so every window's events are recorded.
        shell_->on_window_events_with_prefix("", [this](const std::string& label, WindowEvent& event) {
            switch (event.kind) {
            case WindowEventKind::close_requested:
                record("close_requested " + label);
                // Main stays open and hidden on a close request; any other window closes and is
                // then reported as destroyed.
                if (label == "main") {
                    event.prevent_close();
                    (void)shell_->hide_window(label);
                }
                break;
            case WindowEventKind::destroyed: record("destroyed " + label); break;
            case WindowEventKind::focus_changed:
                record("focus " + label + (event.focused ? " true" : " false"));
                break;
            case WindowEventKind::moved:
                record(fmt::format("moved {} {},{}", label, event.position.x, event.position.y));
                break;
            case WindowEventKind::resized:
                record(fmt::format("resized {} {}x{}", label, event.size.width, event.size.height));
                break;
            }
        });
        shell_->set_tray_handlers([this] { record("tray click"); },
                                  [this](const std::string& item) {
                                      record("tray menu " + item);
                                      // Quit ends the loop with 0, which
                                      // TrayRequestsReachTheHandlers reads from exit_code_.
                                      if (item == "quit")
                                          shell_->exit(0);
                                  });
    }

    void TearDown() override {
        // The thread is no longer joinable when a test already joined it, as after the tray's
        // quit.
        if (shell_thread_.joinable()) {
            {
                std::lock_guard lock(shell_mutex_);
                // shell_ is null once run has returned, so exit is only asked of a live shell.
                if (shell_)
                    shell_->exit(0);
            }
            shell_thread_.join();
        }
        // Joined after the shell thread, so each late reply has finished before the folder goes.
        for (auto& thread : late_replies_)
            thread.join();
        std::filesystem::remove_all(folder_);
    }

    // Called from the shell thread (handlers) and the test thread (posted tasks), so every access
    // takes mutex_.
    void record(std::string entry) {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(entry));
    }
    // Counts without clearing; used to poll until the expected number of entries has arrived.
    std::size_t take_records_count() {
        std::lock_guard lock(mutex_);
        return records_.size();
    }
    // What the handlers saw since the last call.
    std::vector<std::string> take_records() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

    std::string auth() const { return "Authorization: Bearer " + token_; }
    std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))); }
    // "127.0.0.1:PORT", the Host of this bridge.
    std::string authority() const { return url_.substr(std::string_view("http://").size()); }
    Response post(const std::string& path, const std::string& body = {}) {
        return request("POST", url_ + path, body, {auth()});
    }
    Response get(const std::string& path) { return request("GET", url_ + path, {}, {auth()}); }
    // Fetches /windows and returns the record with this label, or a JSON null when there is none.
    json window(const std::string& label) {
        for (const auto& record : json::parse(get("/windows").body))
            if (record["label"] == label)
                return record;
        return nullptr;
    }
    // Labels in the order the bridge lists them.
    std::vector<std::string> labels() {
        std::vector<std::string> labels;
        for (const auto& record : json::parse(get("/windows").body))
            labels.push_back(record["label"]);
        return labels;
    }

    std::filesystem::path folder_;
    std::thread shell_thread_;
    // Owned by the shell thread, which destroys it after run().
    std::mutex shell_mutex_;
    HeadlessShell* shell_ = nullptr;
    // -1 until run returns on the shell thread.
    int exit_code_ = -1;
    // url_ and token_ are read from the shell in start and stay fixed for the test.
    std::string url_;
    std::string token_;
    std::mutex mutex_;
    std::vector<std::string> records_;
    std::vector<std::thread> late_replies_;
};

// No "@" means scale 1.0, and the work area defaults to the whole monitor. Sizes of zero, a
// missing or non-positive scale, and non-numbers are rejected.
TEST(HeadlessOptions, ParsesMonitorAndWorkArea) {
    auto monitor = parse_monitor_option("2560x1440@1.25");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->size, (PhysicalSize{2560, 1440}));
    EXPECT_DOUBLE_EQ(monitor->scale_factor, 1.25);
    EXPECT_EQ(monitor->work_area, (PhysicalRect{{0, 0}, {2560, 1440}}));
    EXPECT_DOUBLE_EQ(parse_monitor_option("800x600")->scale_factor, 1.0);
    for (const char* invalid : {"", "1920", "1920x", "0x1080", "1920x1080@", "1920x1080@0", "1920x1080@-1", "ax1"})
        EXPECT_FALSE(parse_monitor_option(invalid)) << invalid;

    EXPECT_EQ(parse_work_area_option("0,40,2560x1400", *monitor), (PhysicalRect{{0, 40}, {2560, 1400}}));
    // The area must fit inside the monitor: "0,41,2560x1400" ends at row 1441, past the 1440 rows,
    // while "0,40" ends exactly at 1440 and is accepted.
    for (const char* invalid : {"0,0,2561x1440", "0,41,2560x1400", "-1,0,10x10", "0,0", "0,0,10"})
        EXPECT_FALSE(parse_work_area_option(invalid, *monitor)) << invalid;
}

TEST(HeadlessOptions, ReadsItsArgumentsAndIgnoresOthers) {
    // Accepts both "--name=value" and "--name value", and skips arguments it does not know.
    auto options = headless_options_from_arguments(
        {"program", "--headless", "--bridge-port=4100", "--bridge-file", "/tmp/b.json", "--monitor", "1280x720@2",
         "--work-area=0,0,1280x680", "--other"});
    ASSERT_TRUE(options) << options.error().full_text();
    EXPECT_EQ(options->bridge_port, 4100);
    EXPECT_EQ(options->bridge_file, "/tmp/b.json");
    ASSERT_TRUE(options->primary_monitor);
    EXPECT_EQ(options->primary_monitor->size, (PhysicalSize{1280, 720}));
    EXPECT_EQ(options->primary_monitor->work_area.size, (PhysicalSize{1280, 680}));

    // Without --monitor the primary monitor is 1920x1080; "--monitor none" gives no monitor.
    EXPECT_EQ(headless_options_from_arguments({"program"})->primary_monitor->size, (PhysicalSize{1920, 1080}));
    EXPECT_FALSE(headless_options_from_arguments({"program", "--monitor", "none"})->primary_monitor);
    // A port above 65535 and a flag with no value make parsing fail.
    EXPECT_FALSE(headless_options_from_arguments({"program", "--bridge-port", "70000"}));
    EXPECT_FALSE(headless_options_from_arguments({"program", "--bridge-file"}));
}

TEST_F(HeadlessShellTest, WritesTheBridgeFileWithTheToken) {
    start();
    auto path = folder_ / "bridge" / "bridge.json";
    std::ifstream file(path);
    json content = json::parse(file);
    EXPECT_EQ(content["url"], url_);
    EXPECT_EQ(content["token"], token_);
    EXPECT_THAT(url_, ::testing::StartsWith("http://127.0.0.1:"));
    // The token is 64 characters; the admission test also checks that its first 63 are refused.
    EXPECT_EQ(token_.size(), 64u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Owner read and write only, so no other user can read the token.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A link placed at the bridge file's path is replaced by a regular file of the shell's own; the
// link's target keeps its content and its mode.
TEST_F(HeadlessShellTest, ReplacesALinkAtTheBridgeFileAndNeverWritesThroughIt) {
    // Someone else's file, and a link to it where the bridge file goes.
    auto theirs = folder_ / "theirs.txt";
    std::ofstream(theirs) << "their own";
    std::filesystem::permissions(theirs, std::filesystem::perms(0644));
    auto path = folder_ / "bridge" / "bridge.json";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(theirs, path);

    start();
    std::ifstream their_file(theirs);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(their_file), {}), "their own");
    struct stat info {};
    ASSERT_EQ(::stat(theirs.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // lstat looks at the entry itself; stat would follow a link.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(path);
    EXPECT_EQ(json::parse(file)["token"], token_);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        names.push_back(entry.path().filename());
    // The folder holds exactly one entry once start returns.
    EXPECT_THAT(names, ElementsAre("bridge.json"));
}

// Thirty creates run while another thread keeps putting a link back at the path. Every create must
// succeed, and the target must stay as it was.
TEST(HeadlessBridgeFile, ALinkMadeWhileTheProgramStartsIsNeverWrittenThrough) {
    auto folder = std::filesystem::temp_directory_path() / ("odb-bridge-race-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto theirs = folder / "theirs.txt";
    std::ofstream(theirs) << "their own";
    std::filesystem::permissions(theirs, std::filesystem::perms(0644));
    auto path = folder / "bridge.json";

    // Another user keeps putting the name back as a link to their file.
    std::atomic<bool> stop = false;
    std::thread other_user([&] {
        while (!stop)
            (void)::symlink(theirs.c_str(), path.c_str());
    });
    for (int start = 0; start < 30; ++start) {
        HeadlessOptions options;
        options.bridge_file = path;
        // created goes out of scope at the end of each pass, so each shell is destroyed before the
        // next create.
        auto created = HeadlessShell::create({}, options);
        ASSERT_TRUE(created) << created.error().full_text();
    }
    stop = true;
    other_user.join();

    std::ifstream their_file(theirs);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(their_file), {}), "their own");
    struct stat info {};
    ASSERT_EQ(::stat(theirs.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    std::filesystem::remove_all(folder);
}

TEST(HeadlessBridgeFile, AStartThatCannotCreateItFailsAndSaysWhy) {
    auto folder = std::filesystem::temp_directory_path() / ("odb-bridge-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "a folder" / "inside");
    std::ofstream(folder / "plain") << "a file";
    struct Case {
        std::filesystem::path path;
        std::string cause;
    };
    // A path under a plain file and a path that is a directory both fail. The message names the
    // path, and the full text carries the system's cause.
    const std::vector<Case> cases = {
        {folder / "plain" / "bridge.json", "Not a directory"},
        {folder / "a folder", "Is a directory"},
    };
    for (const auto& c : cases) {
        HeadlessOptions options;
        options.bridge_file = c.path;
        auto created = HeadlessShell::create({}, options);
        ASSERT_FALSE(created) << c.path;
        EXPECT_EQ(created.error().message(), "Could not write the bridge file " + c.path.string());
        EXPECT_THAT(created.error().full_text(), ::testing::HasSubstr(c.cause)) << c.path;
    }
    // The failed write leaves the directory and its content in place.
    EXPECT_TRUE(std::filesystem::is_directory(folder / "a folder" / "inside"));
    std::filesystem::remove_all(folder);
}

TEST_F(HeadlessShellTest, AdmitsOnlyRequestsWithTheTokenAndALoopbackHost) {
    start();
    std::string port = url_.substr(url_.rfind(':') + 1);
    struct Case {
        std::string path;
        std::vector<std::string> headers;
        long status;
    };
    const std::vector<Case> cases = {
        {"/windows", {}, 403},
        {"/windows", {"Authorization: Bearer wrong"}, 403},
        {"/windows", {"Authorization: Bearer " + token_.substr(0, 63)}, 403},
        {"/windows", {auth()}, 200},
        {"/windows?token=" + token_, {}, 200},
        {"/windows?token=" + token_ + "x", {}, 403},
        {"/windows", {auth(), "Host: evil.example:" + port}, 403},
        {"/windows", {auth(), "Host: 127.0.0.1:1"}, 403},
        {"/windows", {auth(), "Host: localhost:" + port}, 200},
        {"/windows", {auth(), "Host: [::1]:" + port}, 200},
        {"/", {}, 403},
        {"/settings", {"Host: evil.example:" + port}, 403},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request("GET", url_ + c.path, {}, c.headers).status, c.status)
            << c.path << " " << ::testing::PrintToString(c.headers);
}

TEST_F(HeadlessShellTest, RefusesAmbiguousOrForeignRequests) {
    start();
    const std::string self = authority();
    const std::string token = auth() + "\r\n";
    auto post_echo = [&](const std::string& extra) {
        return "POST /invoke/echo HTTP/1.1\r\nHost: " + self + "\r\n" + token + extra +
               "Content-Length: 2\r\n\r\n{}";
    };
    struct Case {
        std::string name;
        std::string request;
        long status;
    };
    // Two Host headers are refused even when they agree. An absolute target must name the bridge
    // itself. Two Content-Length headers must agree, and the value must be a number. An Origin,
    // when present, must be http with the bridge's host and port (by address or as localhost).
    const std::vector<Case> cases = {
        {"two Host headers", "GET /windows HTTP/1.1\r\nHost: " + self + "\r\nHost: " + self + "\r\n" + token + "\r\n",
         400},
        {"a second Host naming another site",
         "GET /windows HTTP/1.1\r\nHost: " + self + "\r\nHost: evil.example\r\n" + token + "\r\n", 400},
        {"an absolute target naming another host",
         "GET http://evil.example:" + std::to_string(port()) + "/windows HTTP/1.1\r\nHost: " + self + "\r\n" + token +
             "\r\n",
         403},
        {"an absolute target naming another port",
         "GET http://127.0.0.1:1/windows HTTP/1.1\r\nHost: " + self + "\r\n" + token + "\r\n", 403},
        {"an absolute target naming the bridge",
         "GET http://" + self + "/windows HTTP/1.1\r\nHost: " + self + "\r\n" + token + "\r\n", 200},
        {"two different lengths",
         "POST /invoke/echo HTTP/1.1\r\nHost: " + self + "\r\n" + token +
             "Content-Length: 2\r\nContent-Length: 7\r\n\r\n{}",
         400},
        {"the same length twice", post_echo("Content-Length: 2\r\n"), 200},
        {"a length that is no number",
         "POST /invoke/echo HTTP/1.1\r\nHost: " + self + "\r\n" + token + "Content-Length: 2x\r\n\r\n{}", 400},
        {"a call from a page of another site", post_echo("Origin: http://evil.example\r\n"), 403},
        {"a call from an opaque origin", post_echo("Origin: null\r\n"), 403},
        {"a call from our address over https", post_echo("Origin: https://" + self + "\r\n"), 403},
        {"a call from another port of this host", post_echo("Origin: http://127.0.0.1:1\r\n"), 403},
        {"a call from our own page", post_echo("Origin: http://" + self + "\r\n"), 200},
        {"a call from our page by name", post_echo("Origin: http://localhost:" + std::to_string(port()) + "\r\n"), 200},
        {"a call without an origin", post_echo(""), 200},
    };
    // A fresh connection per case; read_to_end expects the server to close after each answer.
    for (const auto& c : cases) {
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        EXPECT_TRUE(client.read_to_end()) << c.name;
        EXPECT_EQ(client.status(), c.status) << c.name << "\n" << client.received();
    }
}

TEST_F(HeadlessShellTest, RefusesAnUploadFromItsHeadersBeforeTheBodyIsSent) {
    start();
    const std::string host = "Host: " + authority() + "\r\n";
    const std::string token = auth() + "\r\n";
    struct Case {
        std::string name;
        std::string headers;
        long status;
    };
    // Each of these is refused from the headers alone: no token (403), a foreign Host (403), a
    // foreign Origin (403) or a declared length over the limit (413).
    const std::vector<Case> cases = {
        {"without the token", host, 403},
        {"with another Host", "Host: evil.example:" + std::to_string(port()) + "\r\n" + token, 403},
        {"from a page of another site", host + token + "Origin: http://evil.example\r\n", 403},
        {"above the size limit", host + token, 413},
    };
    for (const auto& c : cases) {
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        // 300 MB announced, none of it sent: the answer and the close come
        // while the server has read the headers only.
        ASSERT_TRUE(client.send("POST /invoke/echo HTTP/1.1\r\n" + c.headers +
                                "Content-Type: application/json\r\nContent-Length: 314572800\r\n\r\n"))
            << c.name;
        EXPECT_TRUE(client.read_to_end()) << c.name;
        EXPECT_EQ(client.status(), c.status) << c.name << "\n" << client.received();
    }

    // A body of unknown length is cut off once it passes the limit.
    RawClient chunked(port());
    ASSERT_TRUE(chunked.send("POST /invoke/echo HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n"));
    // Each chunk is the size in hex, then 1 MiB of spaces: "100000\r\n" followed by 1048576 spaces
    // and "\r\n".
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, ' '));
    int sent_megabytes = 0;
    // Sending stops when the server closes and send fails, or after 200 MiB.
    while (sent_megabytes < 200 && chunked.send(chunk))
        ++sent_megabytes;
    // At least 60 MiB get through before the cut, which the 64 MiB limit allows; fewer than 200
    // shows that the connection was cut.
    EXPECT_GE(sent_megabytes, 60);
    EXPECT_LT(sent_megabytes, 200);

    // The refused uploads leave the bridge answering.
    EXPECT_EQ(post("/invoke/echo", R"({"still":"here"})").status, 200);
}

TEST_F(HeadlessShellTest, KeepsAnsweringWithFlatDescriptorsAfterThousandsOfConnections) {
    start();
    const std::size_t before = open_descriptors();
    const std::string host = "Host: " + authority() + "\r\n";
    // Six kinds of connection are run in turn: admitted and refused requests, an echo, a silent
    // client, a half-sent request and an event reader that leaves.
    const std::vector<std::function<void()>> connections = {
        [&] { EXPECT_EQ(get("/windows").status, 200); },
        [&] { EXPECT_EQ(request("GET", url_ + "/windows").status, 403); },
        [&] { EXPECT_EQ(post("/invoke/echo", "{}").status, 200); },
        // A client that connects and leaves without a word.
        [&] { EXPECT_TRUE(RawClient(port()).connected()); },
        // One that leaves in the middle of its request.
        [&] {
            RawClient client(port());
            EXPECT_TRUE(client.send("POST /invoke/echo HTTP/1.1\r\n" + host));
        },
        // An event-stream reader that leaves.
        [&] {
            RawClient client(port());
            EXPECT_TRUE(client.send("GET /events?token=" + token_ + " HTTP/1.1\r\n" + host + "\r\n"));
            // The socket closes when the lambda returns, right after the stream's greeting.
            EXPECT_TRUE(client.read_until(": connected"));
        },
    };
    // Stops early after the first failure, so one fault does not repeat 5000 times.
    for (std::size_t i = 0; i < 5000 && !::testing::Test::HasFailure(); ++i)
        connections[i % connections.size()]();

    // The server closes its side as it notices each client has gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A margin of 4 descriptors over the baseline is allowed; anything more after 30 s counts as a
    // leak.
    while (open_descriptors() > before + 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_LE(open_descriptors(), before + 4);
    // The echo still answers with its body unchanged.
    EXPECT_EQ(post("/invoke/echo", R"({"n":5001})").body, R"({"n":5001})");
}

// The server has ended its side, or reset it.
bool hung_up(int fd) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR));
}

TEST_F(HeadlessShellTest, AnswersAClientThatIsStillSendingItsBody) {
    start();
    const std::string host = "Host: " + authority() + "\r\n";
    struct Case {
        std::string name;
        std::string headers;
        long status;
    };
    // Both answers are chosen from the headers, while the client is still sending its 300 MB body.
    const std::vector<Case> cases = {
        {"without the token", host, 403},
        {"above the size limit", host + auth() + "\r\n", 413},
    };
    constexpr std::size_t body_size = 300'000'000;
    for (const auto& c : cases) {
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        // Head and body in one go, as a client that never waits for "100 Continue" sends them.
        std::atomic<std::size_t> sent{0};
        // Sends the head, then 1 MiB blocks until the server closes and send fails, or until the
        // body is complete.
        std::thread sender([&] {
            if (!client.send("POST /invoke/echo HTTP/1.1\r\n" + c.headers +
                             fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", body_size)))
                return;
            const std::string block(1 << 20, ' ');
            while (sent < body_size && client.send(block))
                sent += block.size();
        });
        // The whole answer, then an orderly end, not a reset.
        EXPECT_TRUE(client.read_to_orderly_end()) << c.name << "\n" << client.received();
        EXPECT_EQ(client.status(), c.status) << c.name << "\n" << client.received();
        // Joined after the read, once the close has made the sender's next send fail.
        sender.join();
        // The server read and dropped a bounded part, then closed.
        EXPECT_LT(sent.load(), std::size_t{64} << 20) << c.name;
    }
    EXPECT_EQ(post("/invoke/echo", R"({"still":"here"})").status, 200);
}

TEST_F(HeadlessShellTest, ClosesAConnectionThatDoesNotEndItsRequestHeadInTime) {
    start();
    // silent connects and never sends a byte; slow sends a head that never ends.
    RawClient silent(port());
    RawClient slow(port());
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(slow.send("GET /windows HTTP/1.1\r\nHost: " + authority() + "\r\n"));
    // One more header line a second, never the blank line that ends the head.
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        for (int line = 0; line < 60 && !done; ++line) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (!slow.send(fmt::format("X-Line-{}: {}\r\n", line, line)))
                break;
        }
    });
    // The bridge keeps answering others while the two clients hold their connections.
    EXPECT_EQ(get("/windows").status, 200);
    // Each read gives up after 30 s: a server that keeps the client fails here.
    EXPECT_TRUE(slow.read_to_end());
    // The connection is closed with no answer at all.
    EXPECT_EQ(slow.received(), "");
    // Stops the dribble thread at its next line.
    done = true;
    dribble.join();
    EXPECT_TRUE(silent.read_to_end());
    EXPECT_EQ(get("/windows").status, 200);
}

TEST_F(HeadlessShellTest, ServesABoundedNumberOfConnectionsAtOnce) {
    start();
    const std::size_t before = open_descriptors();
    constexpr std::size_t client_count = 400;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < client_count; ++i) {
        clients.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // Until the server cuts off its first idle clients it holds all it
    // takes at once; the rest wait in the backlog.
    std::size_t most_held = 0;
    auto first_cut_off = [&] {
        std::size_t open = open_descriptors();
        most_held = std::max(most_held, open > before + client_count ? open - before - client_count : 0);
        return std::ranges::any_of(clients, [](const auto& client) { return hung_up(client->fd()); });
    };
    ASSERT_TRUE(testing::wait_until(first_cut_off, std::chrono::seconds(60)));
    // A limit of 256 connections with a margin of 8.
    EXPECT_LE(most_held, 256u + 8u);
    EXPECT_GT(most_held, 0u);
    auto all_cut_off = [&] {
        return std::ranges::all_of(clients, [](const auto& client) { return hung_up(client->fd()); });
    };
    // Every idle client is closed within two minutes, and a new request is still answered.
    EXPECT_TRUE(testing::wait_until(all_cut_off, std::chrono::seconds(120)));
    EXPECT_EQ(get("/windows").status, 200);
}

TEST_F(HeadlessShellTest, KeepsABurstOfConnectionsWaitingWhileItIsBusy) {
    start();
    // While the loop is held nothing is accepted: every client waits in the
    // listen backlog.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    // The posted task blocks the shell's loop until release is set, and holding reports that the
    // loop has entered it.
    shell_->post([&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();

    constexpr int client_count = 300;
    std::vector<int> sockets;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < client_count; ++i) {
        // Non-blocking, so each connect returns at once, with EINPROGRESS while the handshake is
        // under way.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(connected == 0 || errno == EINPROGRESS);
    }
    // A socket counts as connected once it is writable and SO_ERROR is 0. All 300 must get there
    // while the server accepts nothing, so the listen backlog holds at least 300.
    auto established = [&] {
        int count = 0;
        for (int fd : sockets) {
            pollfd entry{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            if (::poll(&entry, 1, 0) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                ++count;
        }
        return count == client_count;
    };
    bool all_established = testing::wait_until(established, std::chrono::seconds(20));
    // Released before the check, so the loop runs again whatever the outcome.
    release.set_value();
    EXPECT_TRUE(all_established);
    for (int fd : sockets)
        ::close(fd);
    EXPECT_EQ(get("/windows").status, 200);
}

TEST_F(HeadlessShellTest, HoldsABoundedAmountOfRequestBodiesAtOnce) {
    start();
    // The largest body allowed, as one JSON object.
    constexpr std::size_t body_size = 64u << 20;
    // 6 characters of {"a":", then body_size - 8 x's, then 2 characters of "}, giving exactly 64
    // MiB.
    const std::string body = R"({"a":")" + std::string(body_size - 8, 'x') + R"("})";
    ASSERT_EQ(body.size(), body_size);
    const std::string head = fmt::format("POST /invoke/fails HTTP/1.1\r\nHost: {}\r\n{}\r\nContent-Length: {}\r\n\r\n",
                                         authority(), auth(), body_size);
    // Three heads, no body yet: two bodies fit, the third is refused at once.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(clients.back()->send(head));
    }
    auto answered = [&] {
        return std::ranges::count_if(clients, [](const auto& client) { return hung_up(client->fd()); });
    };
    // The first client to hang up is the refused one; the two accepted ones wait for their bodies.
    ASSERT_TRUE(testing::wait_until([&] { return answered() > 0; }, std::chrono::seconds(30)));
    auto refused = std::ranges::find_if(clients, [](const auto& client) { return hung_up(client->fd()); });
    EXPECT_TRUE((*refused)->read_to_end());
    // A lack of room for the body is answered 503, before any of the body was sent.
    EXPECT_EQ((*refused)->status(), 503) << (*refused)->received();
    clients.erase(refused);

    for (auto& client : clients) {
        ASSERT_TRUE(client->send(body));
        EXPECT_TRUE(client->read_to_end());
        // The fails command rejects, so an accepted body is answered 400.
        EXPECT_EQ(client->status(), 400) << client->received();
    }
    // What they held is free again once they are answered.
    clients.clear();
    Response later;
    // A loaded machine may take the client's whole time limit for one 64 MiB post (status 0).
    EXPECT_TRUE(testing::wait_until([&] {
        later = post("/invoke/fails", body);
        // Retried until the space is free again: 503 means it is still held, and 0 means the
        // client timed out.
        return later.status != 503 && later.status != 0;
    }, std::chrono::seconds(120)));
    EXPECT_EQ(later.status, 400);
    // The fails handler's message, so the whole body reached the command.
    EXPECT_EQ(later.body, R"("broken")");
}

TEST_F(HeadlessShellTest, DropsAnEventReaderThatStopsReadingWhileOthersGetEveryEvent) {
    log::ScopedCapture capture;
    start();
    EventStream reader(url_ + "/events?token=" + token_);
    ASSERT_TRUE(reader.wait_for(": connected"));
    // A 4096-byte receive buffer, so the events fill this connection's buffers quickly once it
    // stops reading.
    RawClient stalled(port(), 4096);
    ASSERT_TRUE(stalled.send("GET /events?token=" + token_ + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n"));
    ASSERT_TRUE(stalled.read_until(": connected"));
    // From here on the stalled reader reads nothing.

    const std::string padding(16 * 1024, '.');
    auto dropped = [&] {
        return capture->contains(log::Level::warn, "headless_shell",
                                 "An event stream fell too far behind its events and was closed");
    };
    int sent = 0;
    // Each round emits 32 events of about 16 KiB, until the shell logs that it dropped a reader or
    // 400 rounds have passed.
    for (int round = 0; round < 400 && !dropped(); ++round) {
        for (int i = 0; i < 32; ++i, ++sent)
            ASSERT_TRUE(shell_->emit("bulk", fmt::format(R"({{"n":{},"padding":"{}"}})", sent, padding)));
        // Waits for the round's last event at the healthy reader, so emitting never runs far ahead
        // of it.
        ASSERT_TRUE(reader.wait_for(fmt::format(R"({{"n":{},)", sent - 1)));
    }
    ASSERT_TRUE(dropped());
    // The stalled reader's stream ends after what had reached its socket.
    EXPECT_TRUE(stalled.read_to_end());

    ASSERT_TRUE(shell_->emit("last", "{}"));
    ASSERT_TRUE(reader.wait_for("event: last"));
    auto events = reader.events();
    // The healthy reader got every event, plus "last", and each n in order.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(sent) + 1);
    for (int n = 0; n < sent; ++n)
        ASSERT_EQ(events[static_cast<std::size_t>(n)].second["n"], n);
    // Exiting ends the healthy stream, so join returns.
    shell_->exit(0);
    reader.join();
}

TEST_F(HeadlessShellTest, ServesTheUiAndLetsTheOpenedPageLoadItsFiles) {
    start();
    // The token in the query opens the page, and the answer sets a cookie named odb_assets_<port>.
    Response page = request("GET", url_ + "/settings?window=main&token=" + token_);
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.headers, ::testing::HasSubstr("text/html"));
    std::string port = url_.substr(url_.rfind(':') + 1);
    std::string name = "odb_assets_" + port + "=";
    auto at = page.headers.find(name);
    ASSERT_NE(at, std::string::npos) << page.headers;
    // The cookie's value runs from after "=" up to the next ";".
    std::string key = page.headers.substr(at + name.size(), page.headers.find(';', at) - at - name.size());
    // Browsers send a host's cookies to all of its ports: the cookie must not be the token.
    EXPECT_EQ(page.headers.find(token_), std::string::npos) << page.headers;
    // HttpOnly keeps the cookie out of the page's scripts.
    EXPECT_THAT(page.headers, ::testing::HasSubstr("HttpOnly"));
    std::string cookie = "Cookie: " + name + key;

    EXPECT_EQ(request("GET", url_ + "/assets/app.js", {}, {cookie}).status, 200);
    // The cookie opens files only; calls need the token itself.
    EXPECT_EQ(request("POST", url_ + "/invoke/echo", "{}", {cookie}).status, 403);
    EXPECT_EQ(request("GET", url_ + "/windows", {}, {cookie}).status, 403);
    EXPECT_EQ(request("GET", url_ + "/events", {}, {cookie}).status, 403);
    // A cookie holding the token itself opens nothing.
    EXPECT_EQ(request("GET", url_ + "/assets/app.js", {}, {"Cookie: odb_token_" + port + "=" + token_}).status, 403);
    // /settings answers GET only.
    EXPECT_EQ(request("POST", url_ + "/settings", "{}", {auth()}).status, 405);
}

TEST_F(HeadlessShellTest, AnswersInvocations) {
    start();
    struct Case {
        std::string command;
        std::string body;
        long status;
        json reply;
    };
    // The body is checked before the command is looked up, so an unknown command with a bad body
    // gets 400, not 404. Command names are case-sensitive. An empty body reaches echo as an empty
    // object. Trailing content and bytes that are not UTF-8 are rejected.
    const std::vector<Case> cases = {
        {"echo", R"({"title":"Hi","volume":1})", 200, {{"title", "Hi"}, {"volume", 1}}},
        {"echo", "", 200, json::object()},
        {"fails", "{}", 400, "broken"},
        {"later", "{}", 200, {{"late", true}}},
        {"twice", "{}", 200, 1},
        {"garbled", "{}", 500, "The command's reply is not valid JSON"},
        {"nope", "{}", 404, "Command nope not found"},
        {"Echo", "{}", 404, "Command Echo not found"},
        {"echo", "{not json", 400, "The request body is not valid JSON"},
        {"echo", "[1,2]", 400, "The request body must be a JSON object"},
        {"echo", "null", 400, "The request body must be a JSON object"},
        {"echo", R"({"a":1} {"b":2})", 400, "The request body is not valid JSON"},
        {"echo", "{\"a\":\"\xff\"}", 400, "The request body is not valid JSON"},
        {"nope", "{not json", 400, "The request body is not valid JSON"},
    };
    for (const auto& c : cases) {
        Response response = post("/invoke/" + c.command, c.body);
        EXPECT_EQ(response.status, c.status) << c.command << " " << c.body;
        // Parsing without exceptions gives a discarded value for an answer that is not JSON, so it
        // never equals the expected reply.
        EXPECT_EQ(json::parse(response.body, nullptr, false), c.reply) << c.command << " " << c.body;
    }
    EXPECT_EQ(request("GET", url_ + "/invoke/echo", {}, {auth()}).status, 405);
    take_records();
    // The window query parameter becomes the caller's window_label; without it the label is empty.
    post("/invoke/echo?window=toast_3", "{}");
    EXPECT_THAT(take_records(), ElementsAre("invoke echo from toast_3"));
}

TEST_F(HeadlessShellTest, ALargeBodyReachesTheCommandAsSent) {
    start();
    // A frame's bytes as a page might write them: the text is handed on, never rewritten.
    std::string body = "{ \"outputId\": \"cam-1\",\n  \"frameData\": [";
    // About 5.7 MB of numbers, well under the 64 MiB limit.
    for (int i = 0; i < 1'500'000; ++i)
        body += (i ? ", " : "") + std::to_string(i % 256);
    body += "], \"width\": 1.0e3, \"title\": \"caf\\u00e9 \xc3\xa9\" }";
    Response response = post("/invoke/echo", body);
    EXPECT_EQ(response.status, 200);
    // == rather than EXPECT_EQ, so a failure does not print megabytes of body.
    EXPECT_TRUE(response.body == body) << response.body.substr(0, 100);
}

TEST_F(HeadlessShellTest, StreamsEventsInEmissionOrder) {
    start();
    EventStream stream(url_ + "/events?token=" + token_);
    ASSERT_TRUE(stream.wait_for(": connected"));

    ASSERT_TRUE(shell_->emit("first", R"({"n":1})"));
    // Emitted on the main thread by a command, between two from this thread.
    ASSERT_EQ(post("/invoke/emit", R"({"n":2})").status, 200);
    for (int n = 3; n <= 100; ++n)
        ASSERT_TRUE(shell_->emit("counter", fmt::format(R"({{"n":{}}})", n)));
    ASSERT_TRUE(shell_->emit("pretty", "{\n  \"n\": 101\n}"));
    // A name containing a line break and a payload that is not JSON are refused and never reach
    // the stream.
    EXPECT_FALSE(shell_->emit("bad\nname", "{}"));
    EXPECT_FALSE(shell_->emit("bad-payload", "{\n"));
    ASSERT_TRUE(stream.wait_for(R"({"n":101})"));

    auto events = stream.events();
    // 101 events with n from 1 to 101: neither refused event was sent.
    ASSERT_EQ(events.size(), 101u);
    EXPECT_EQ(events[0].first, "first");
    EXPECT_EQ(events[1].first, "from-main");
    EXPECT_EQ(events[100].first, "pretty");
    for (int i = 0; i < 101; ++i)
        EXPECT_EQ(events[static_cast<std::size_t>(i)].second["n"], i + 1);

    shell_->exit(0);  // ends the stream
    stream.join();
}

TEST_F(HeadlessShellTest, KeepsWindowRecordsInCreationOrder) {
    start();
    json main = window("main");
    EXPECT_EQ(main["url"], "/");
    EXPECT_EQ(main["title"], "Orvanta Desk Bridge");
    EXPECT_EQ(main["visible"], true);
    EXPECT_EQ(main["focused"], true);
    // Logical 900x700 at (100, 50) on a 1.25 monitor.
    EXPECT_EQ(main["size"], json({{"width", 1125}, {"height", 875}}));
    // 100 x 1.25 = 125, and 50 x 1.25 = 62.5, which comes out as 63.
    EXPECT_EQ(main["position"], json({{"x", 125}, {"y", 63}}));
    EXPECT_EQ(main["scaleFactor"], 1.25);
    EXPECT_EQ(window("splash")["focused"], false);

    auto toast = window_options("toast_1", {300, 100});
    ASSERT_TRUE(shell_->create_window(toast));
    // A second window with the same label is refused.
    EXPECT_FALSE(shell_->create_window(toast));
    EXPECT_THAT(labels(), ElementsAre("main", "splash", "toast_1"));
    EXPECT_THAT(shell_->window_labels(), ElementsAre("main", "splash", "toast_1"));
    // A newly created window takes the focus from main.
    EXPECT_TRUE(window("toast_1")["focused"]);
    EXPECT_FALSE(window("main")["focused"]);

    ASSERT_TRUE(shell_->close_window("splash"));
    EXPECT_THAT(labels(), ElementsAre("main", "toast_1"));
    EXPECT_FALSE(shell_->has_window("splash"));
    // Calls on a closed window fail.
    EXPECT_FALSE(shell_->show_window("splash"));
    EXPECT_EQ(shell_->scale_factor("main").value(), 1.25);
}

TEST_F(HeadlessShellTest, AppliesWindowActionsAndReportsTheirEvents) {
    start();
    EventStream stream(url_ + "/events?token=" + token_);
    ASSERT_TRUE(stream.wait_for(": connected"));
    take_records();

    EXPECT_EQ(post("/windows/main/move", R"({"x":-20,"y":30})").status, 200);
    EXPECT_EQ(post("/windows/main/resize", R"({"width":500,"height":2000})").status, 200);
    EXPECT_EQ(post("/windows/main/move", R"({"x":-20,"y":30})").status, 200);  // no change, no event
    // Sizes in the request are physical. The width of 500 is raised to the minimum of 800 x 1.25 =
    // 1000, and the height of 2000 is kept. Repeating a move to the same place sends no event.
    EXPECT_THAT(take_records(), ElementsAre("moved main -20,30", "resized main 1000x2000"));  // minimum 800x600 * 1.25
    EXPECT_EQ(shell_->outer_position("main").value(), (PhysicalPosition{-20, 30}));
    EXPECT_EQ(shell_->inner_size("main").value(), (PhysicalSize{1000, 2000}));

    EXPECT_EQ(post("/windows/main/minimize").status, 200);
    // Minimizing takes the focus away from main.
    EXPECT_THAT(take_records(), ElementsAre("focus main false"));
    EXPECT_EQ(window("main")["minimized"], true);
    EXPECT_EQ(post("/windows/splash/focus").status, 200);
    EXPECT_EQ(post("/windows/main/focus").status, 200);
    EXPECT_THAT(take_records(), ElementsAre("focus splash true", "focus splash false", "focus main true"));
    // Focusing main also brings it back from being minimized.
    EXPECT_EQ(window("main")["minimized"], false);

    EXPECT_EQ(post("/windows/main/toggle-maximize").status, 200);
    json maximized = window("main");
    EXPECT_EQ(maximized["maximized"], true);
    // Maximizing fills the work area, and toggling again restores the previous size.
    EXPECT_EQ(maximized["size"], json({{"width", 2560}, {"height", 1400}}));
    EXPECT_EQ(post("/windows/main/toggle-maximize").status, 200);
    EXPECT_EQ(window("main")["size"], json({{"width", 1000}, {"height", 2000}}));
    take_records();

    EXPECT_EQ(post("/windows/main/hide").status, 200);
    EXPECT_EQ(window("main")["visible"], false);
    EXPECT_EQ(post("/windows/main/show").status, 200);
    EXPECT_EQ(window("main")["visible"], true);
    EXPECT_EQ(post("/windows/main/start-drag").status, 200);
    EXPECT_EQ(post("/windows/main/start-resize-drag", R"({"direction":"se"})").status, 200);
    // Headless, the file dialog answers null.
    EXPECT_EQ(post("/dialog/open", R"({"filters":[]})").body, "null");

    struct Case {
        std::string path;
        std::string body;
        long status;
    };
    for (const auto& c : std::vector<Case>{{"/windows/nobody/show", "", 404},
                                           {"/windows/main/fly", "", 404},
                                           {"/windows/main/move", R"({"x":"1","y":2})", 400},
                                           {"/windows/main/resize", R"({"width":-5,"height":2})", 400},
                                           {"/windows/main/move", "{oops", 400},
                                           {"/windows/main/start-resize-drag", R"({"direction":"up"})", 400}})
        EXPECT_EQ(post(c.path, c.body).status, c.status) << c.path << " " << c.body;
    // An unknown window gets the 404 text that names it.
    EXPECT_EQ(json::parse(post("/windows/nobody/show").body), "Window nobody not found");

    shell_->exit(0);
    stream.join();
    auto events = stream.events();
    // The stream carries the moved and resized events as shell:moved and shell:resized, each with
    // the window's label.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].first, "shell:moved");
    EXPECT_EQ(events[0].second, json({{"label", "main"}, {"x", -20}, {"y", 30}}));
    EXPECT_EQ(events[1].first, "shell:resized");
    EXPECT_EQ(events[1].second, json({{"label", "main"}, {"width", 1000}, {"height", 2000}}));
}

// The HTTP bridge's window actions and its wording, reply by reply (the
// WebKit bridge's differ where gtk_shell_test says).
TEST_F(HeadlessShellTest, WindowActionsAnswerAsTheHttpBridgeWordsThem) {
    start();
    struct Case {
        std::string path;
        std::string body;
        long status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"/windows/main/inner-size", "", 200, R"({"width":1125,"height":875})"},
        {"/windows/main/outer-position", "", 200, R"({"x":125,"y":63})"},
        {"/windows/main/scale-factor", "", 200, "1.25"},
        {"/windows/main/start-drag", "", 200, "null"},
        {"/windows/main/start-resize-drag", R"({"direction":"nw"})", 200, "null"},
        {"/windows/main/start-resize-drag", R"({"direction":"North"})", 400,
         R"("start-resize-drag needs a direction: n s e w ne nw se sw")"},
        {"/windows/main/start-resize-drag", "", 400, R"("start-resize-drag needs a direction: n s e w ne nw se sw")"},
        {"/windows/main/move", R"({"x":1.5})", 400, R"("move needs the numbers x and y")"},
        {"/windows/main/resize", R"({"width":10,"height":"2"})", 400, R"("resize needs the numbers width and height")"},
        {"/windows/main/fly", "", 404, R"("Unknown window action fly")"},
        // The file dialog and the restart have routes of their own here.
        {"/windows/main/open-file-dialog", "", 404, R"("Unknown window action open-file-dialog")"},
        {"/windows/main/relaunch", "", 404, R"("Unknown window action relaunch")"},
        // The window is looked up before the action.
        {"/windows/nobody/fly", "", 404, R"("Window nobody not found")"},
    };
    for (const auto& c : cases) {
        auto answer = post(c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(answer.body, c.reply) << c.path << " " << c.body;
    }
}

TEST_F(HeadlessShellTest, CloseRequestGoesThroughTheHandler) {
    // Adds a "countdown" window in setup, so the handlers see a window other than main close.
    start([](HeadlessShell& shell) { return shell.create_window(window_options("countdown", {400, 200})); });
    take_records();

    // The handler keeps main open (and hides it); other windows close.
    EXPECT_EQ(post("/windows/main/close-request").status, 200);
    EXPECT_THAT(take_records(), ElementsAre("close_requested main"));
    EXPECT_EQ(window("main")["visible"], false);
    EXPECT_EQ(post("/windows/countdown/close-request").status, 200);
    EXPECT_THAT(take_records(), ElementsAre("close_requested countdown", "destroyed countdown"));
    // Events reach the handler from the loop, not from inside the call.
    EXPECT_EQ(post("/invoke/focus_splash").status, 200);
    shell_->post([this] { record("posted"); });
    // Polls until the handler's two entries, the focus event and the posted task have all arrived.
    while (take_records_count() < 4)
        std::this_thread::yield();
    // The empty label after "from" is a call made without the window parameter. The focus event
    // comes after focus_window has returned, and before a task posted afterwards.
    EXPECT_THAT(take_records(), ElementsAre("invoke focus_splash from ", "focus_window returned", "focus splash true",
                                            "posted"));
    // A close without asking.
    EXPECT_EQ(post("/windows/main/close").status, 200);
    // A plain close skips the close request and its handler, so main is destroyed.
    EXPECT_THAT(take_records(), ElementsAre("destroyed main"));
    EXPECT_THAT(labels(), ElementsAre("splash"));
}

TEST_F(HeadlessShellTest, TrayRequestsReachTheHandlers) {
    start();
    EXPECT_TRUE(shell_->has_tray());
    json tray = json::parse(get("/tray").body);
    EXPECT_EQ(tray["id"], "main-tray");
    EXPECT_EQ(tray["menu"], json::parse(R"([{"id":"show","text":"Show Window"},{"id":"quit","text":"Quit"}])"));
    take_records();

    EXPECT_EQ(post("/tray/click").status, 200);
    EXPECT_EQ(post("/tray/menu/show").status, 200);
    // A menu item that does not exist gets 404 and reaches no handler.
    EXPECT_EQ(post("/tray/menu/other").status, 404);
    EXPECT_THAT(take_records(), ElementsAre("tray click", "tray menu show"));

    // Quit ends the loop; its own answer still arrives.
    EXPECT_EQ(post("/tray/menu/quit").status, 200);
    // Quit ends run, so the shell thread finishes and clears shell_ on its own.
    shell_thread_.join();
    EXPECT_EQ(exit_code_, 0);
    EXPECT_FALSE(shell_);
}

TEST_F(HeadlessShellTest, SetupErrorEndsTheRunWithCodeOne) {
    auto created = HeadlessShell::create({}, {});
    ASSERT_TRUE(created);
    // No start here: a shell made with empty options runs directly on the test thread, and a
    // failing setup makes run return 1.
    EXPECT_EQ((*created)->run([]() -> Result<void> { return fail("no config"); }), 1);
}

// --- the front both shells share ---------------------------------------------------

TEST_F(HeadlessShellTest, WindowEventsReachTheListenersOfTheirLabelInOrder) {
    log::ScopedCapture capture;
    Shell::ListenerId main_listener = 0;
    start([&](HeadlessShell& shell) -> Result<void> {
        TRY(shell.create_window(window_options("toast_1", {300, 100})));
        TRY(shell.create_window(window_options("toaster", {300, 100})));
        // Keeps the id that remove_window_event_listener takes later.
        main_listener = shell.on_window_event("main", [this](const std::string& label, WindowEvent& event) {
            if (event.kind == WindowEventKind::close_requested)
                record("main listener " + label);
        });
        shell.on_window_events_with_prefix("toast_", [this](const std::string& label, WindowEvent& event) {
            if (event.kind == WindowEventKind::destroyed)
                record("toast listener " + label);
        });
        // A listener that throws is logged; the ones after it still hear the event.
        shell.on_window_events_with_prefix("toast_", [](const std::string&, WindowEvent& event) {
            if (event.kind == WindowEventKind::destroyed)
                throw std::runtime_error("listener broke");
        });
        shell.on_window_events_with_prefix("toast_", [this](const std::string& label, WindowEvent& event) {
            if (event.kind == WindowEventKind::destroyed)
                record("after the broken one " + label);
        });
        return {};
    });
    take_records();

    EXPECT_EQ(post("/windows/toast_1/close").status, 200);
    EXPECT_THAT(take_records(),
                ElementsAre("destroyed toast_1", "toast listener toast_1", "after the broken one toast_1"));
    // The throwing listener's error is logged under app_lib.
    EXPECT_TRUE(capture->contains(log::Level::error, "app_lib", "window event listener: listener broke"));
    // "toaster" shares the text but not the prefix "toast_".
    EXPECT_EQ(post("/windows/toaster/close").status, 200);
    EXPECT_THAT(take_records(), ElementsAre("destroyed toaster"));

    EXPECT_EQ(post("/windows/main/close-request").status, 200);
    EXPECT_THAT(take_records(), ElementsAre("close_requested main", "main listener main"));
    shell_->remove_window_event_listener(main_listener);
    EXPECT_EQ(post("/windows/main/close-request").status, 200);
    // After removal, only the fixture's handler for every label still sees main's close request.
    EXPECT_THAT(take_records(), ElementsAre("close_requested main"));
    // The program went on.
    EXPECT_EQ(post("/invoke/echo", "{}").status, 200);
}

TEST_F(HeadlessShellTest, WindowErrorsAreWordedOnce) {
    start();
    const std::vector<std::pair<std::string, std::function<Error()>>> calls = {
        {"show", [&] { return shell_->show_window("nowhere").error(); }},
        {"hide", [&] { return shell_->hide_window("nowhere").error(); }},
        {"minimize", [&] { return shell_->minimize_window("nowhere").error(); }},
        {"focus", [&] { return shell_->focus_window("nowhere").error(); }},
        {"close", [&] { return shell_->close_window("nowhere").error(); }},
        {"toggle maximize", [&] { return shell_->toggle_maximize("nowhere").error(); }},
        {"position", [&] { return shell_->set_position("nowhere", {1, 2}).error(); }},
        {"size", [&] { return shell_->set_size("nowhere", {1, 2}).error(); }},
        {"outer position", [&] { return shell_->outer_position("nowhere").error(); }},
        {"inner size", [&] { return shell_->inner_size("nowhere").error(); }},
        {"outer size", [&] { return shell_->outer_size("nowhere").error(); }},
        {"scale", [&] { return shell_->scale_factor("nowhere").error(); }},
        {"monitor", [&] { return shell_->current_monitor("nowhere").error(); }},
    };
    for (const auto& [name, call] : calls)
        EXPECT_EQ(call().message(), "Window nowhere not found") << name;
    // An empty label yields the same message with nothing between the two spaces.
    EXPECT_EQ(shell_->emit_to("", "e", "null").error().message(), "Window  not found");
    EXPECT_EQ(shell_->create_window(window_options("", {1, 1})).error().message(), "A window needs a label");
    EXPECT_EQ(shell_->create_window(window_options("main", {1, 1})).error().message(),
              "A window with the label main already exists");
    EXPECT_EQ(shell_->emit("e", "{").error().message(), "The payload of event e is not JSON");

    auto monitor = shell_->current_monitor("main");
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ((*monitor)->size, (PhysicalSize{2560, 1440}));
    // Headless windows have no frame, so the outer size equals the inner size.
    EXPECT_EQ(shell_->outer_size("main").value(), shell_->inner_size("main").value());
}

TEST_F(HeadlessShellTest, EventsForOneWindowReachOnlyItsPages) {
    start();
    // A stream with window= receives only broadcasts and the events sent to its window; a stream
    // without it receives everything.
    EventStream main_stream(url_ + "/events?window=main&token=" + token_);
    EventStream splash_stream(url_ + "/events?window=splash&token=" + token_);
    EventStream every_stream(url_ + "/events?token=" + token_);
    for (auto* stream : {&main_stream, &splash_stream, &every_stream})
        ASSERT_TRUE(stream->wait_for(": connected"));

    ASSERT_TRUE(shell_->emit_to("splash", "hello", R"({"n":1})"));
    // Sending to a window that does not exist still succeeds, and only the unfiltered stream
    // receives it.
    ASSERT_TRUE(shell_->emit_to("nobody", "lost", R"({"n":0})"));
    ASSERT_TRUE(shell_->emit("everyone", R"({"n":2})"));
    for (auto* stream : {&main_stream, &splash_stream, &every_stream})
        ASSERT_TRUE(stream->wait_for("everyone"));
    // Exiting ends all three streams, so their joins return.
    shell_->exit(0);
    auto names = [](EventStream& stream) {
        std::vector<std::string> names;
        for (const auto& [name, data] : stream.events())
            names.push_back(name);
        return names;
    };
    main_stream.join();
    splash_stream.join();
    every_stream.join();
    EXPECT_THAT(names(main_stream), ElementsAre("everyone"));
    EXPECT_THAT(names(splash_stream), ElementsAre("hello", "everyone"));
    EXPECT_THAT(names(every_stream), ElementsAre("hello", "lost", "everyone"));
}

TEST_F(HeadlessShellTest, RequestsThatNeedNoAnswerAreCarriedOutLater) {
    start();
    // request gives no answer; a request for a window that does not exist is dropped without an
    // error.
    shell_->request("main", window_request::Move{{10, 20}});
    shell_->request("main", window_request::Resize{{1000, 900}});
    shell_->request("nobody", window_request::Close{});
    shell_->request("splash", window_request::Close{});
    // Requests keep their order with the calls that wait.
    EXPECT_EQ(shell_->outer_position("main").value(), (PhysicalPosition{10, 20}));
    EXPECT_EQ(shell_->inner_size("main").value(), (PhysicalSize{1000, 900}));
    EXPECT_FALSE(shell_->has_window("splash"));
}

TEST(HeadlessShellFront, CallsAfterTheLoopStoppedAreRefused) {
    auto created = HeadlessShell::create({}, {});
    ASSERT_TRUE(created);
    HeadlessShell& shell = **created;
    WindowOptions main;
    main.label = "main";

    // A call from another thread waits for the loop, which has not run yet.
    auto waiting = std::async(std::launch::async, [&] { return shell.show_window("main"); });
    // Yields until that work is queued, so run starts with a caller already waiting.
    while (!g_main_context_pending(nullptr))
        std::this_thread::yield();
    // The loop never runs: the waiting call is released, not left hanging.
    EXPECT_EQ(shell.run([]() -> Result<void> { return fail("no config"); }), 1);
    // The waiting call is released with an error instead of being left to hang.
    EXPECT_EQ(waiting.get().error().message(), "The shell has stopped");
    EXPECT_TRUE(shell.stopped());

    // After the stop, calls that answer get "The shell has stopped", queries report nothing, and
    // request and exit simply return.
    auto later = std::async(std::launch::async, [&] {
        EXPECT_EQ(shell.create_window(main).error().message(), "The shell has stopped");
        EXPECT_EQ(shell.set_tray_menu({}).error().message(), "The shell has stopped");
        EXPECT_FALSE(shell.has_window("main"));
        EXPECT_TRUE(shell.window_labels().empty());
        shell.request("main", window_request::Show{});
        shell.exit(3);
    });
    later.get();
    EXPECT_EQ(shell.emit("e", "null").error().message(), "The shell has stopped");
}

}  // namespace
}  // namespace odb::platform
