/*
 * Drives the GTK shell against a real X display and real WebKit views, checking what pages,
 * windows, dialogs and the tray actually do. Each fixture builds a shell and installs a command
 * handler that answers a fixed set of commands, then tests open windows, run scripts in their
 * pages through run_in_page, and poll with pump_until until the expected state shows. GtkShellTest
 * serves its pages through test_asset, which returns the small test page or, for /framing,
 * whatever the global framing_page holds at that moment. The fixture records each call under a
 * mutex, and its event listener fills events, last_size and last_position, which the tests then
 * read. Replies may come from worker threads, so TearDown joins every worker before the shell is
 * destroyed.
 */
#include "platform/gtk/gtk_shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include "core/file_descriptor.h"
#include "core/log.h"
#include "platform/accent_color.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/ui_scheme.h"
#include "gtk_test_support.h"
#include "support/http_server.h"
#include "x_top_windows.h"
#include "x_window_manager.h"

namespace odb::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using testing::pump_until;
using testing::run_in_page;
using testing::ScriptResult;
using testing::settle;

// Builds options with only a label and an address; the address defaults to the root, which
// test_asset answers with test_page like every other path except /framing.
WindowOptions window_options(std::string label, std::string url = "/") {
    WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    return options;
}

// The pages our scheme serves in these tests.
constexpr std::string_view test_page = R"(<!doctype html><html><head><title>test page</title></head><body>
<p>test page</p>
<script>
  window.seen = [];
  if (window.__ODB__) {
    window.__ODB__.listen("shell:resized", (e) => window.seen.push(["resized", e.payload]));
    window.__ODB__.listen("shell:moved", (e) => window.seen.push(["moved", e.payload]));
    window.__ODB__.listen("greeting", (e) => window.seen.push(["greeting", e.payload]));
  }
</script></body></html>)";

// test_asset is a free function with no state of its own, so the frame page it serves lives here.
// It stays empty, and /framing is served empty, until PagesOfAnotherOriginGetNoBridge fills it.
std::string framing_page;  // built per test: our page holding a loopback frame

// Every path but /framing gets the test page, so /stream or /toast?title=Hi load the same listener
// script; both answers are served as HTML.
UiAsset test_asset(std::string_view path) {
    if (path == "/framing")
        return {framing_page, "text/html"};
    return {test_page, "text/html"};
}

// A loopback HTTP server whose page tries the bridge from outside our origin.
class ForeignServer {
public:
    // Answers /ran with an empty page and every other path with the foreign page. That page's
    // script posts its three tries synchronously and only then loads /ran, so a count of /ran
    // requests tells a test that a page has finished posting.
    ForeignServer() {
        EXPECT_TRUE(server_.started()) << server_.error();
        server_.route("/ran", testing::HttpReply::text("", "text/html"));
        // A made-up token, the token of the page around it if it could be
        // read, and whatever __ODB__ this page might have.
        server_.fallback([](const testing::HttpRequestSeen&) {
            // Each post sits in try, so a missing handler or a missing __ODB__ skips that try
            // without stopping the script. postFrom is kept on the window so a test can later post
            // with a token and id of its choosing.
            return testing::HttpReply::text(R"(<!doctype html><html><body>foreign<script>
              const post = (token, id) => { try { window.webkit.messageHandlers.odb.postMessage(
                  {token, id, kind: "invoke", name: "probe", args: {}}); } catch (e) {} };
              post("made-up", 1);
              try { post(parent.__ODB__.token, 2); } catch (e) {}
              try { post(window.__ODB__.token, 3); } catch (e) {}
              window.postFrom = post;
              new Image().src = "/ran";
            </script></body></html>)",
                                            "text/html");
        });
    }
    // A full loopback URL for the path; any path other than /ran serves the foreign page.
    std::string address(const std::string& path) const { return server_.url(path); }
    // Counts requests for /ran: one per foreign page whose script ran to its end.
    int ran() const { return static_cast<int>(server_.request_count("/ran")); }

private:
    testing::HttpServer server_;
};

// Each test gets a fresh shell built with a tray icon and the test assets. The fields below are
// written by the command handler and the event listener and read back by the tests.
class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppDescription description;
        // The icon is written to disk first, so the shell is handed the path of a real PNG file.
        description.tray_icon = write_icon();
        auto created = testing::make_test_shell(std::move(description), GtkShellOptions{test_asset});
        ASSERT_TRUE(created) << created.error().full_text();
        shell = std::move(*created);
        // Returns true for the commands it answers and false for the rest; for those, the page
        // sees the shell's own rejection, e.g. "Command nope not found".
        shell->set_command_handler([this](Invocation call) {
            std::scoped_lock lock(mutex);
            // Every call is recorded as command@label before anything else is done, including
            // calls this handler then refuses. The lock is the one recorded_calls takes.
            calls.push_back(call.command + "@" + call.window_label);
            if (call.command == "echo") {
                // The arguments arrive as JSON text; they are parsed and wrapped, so {n: 1} comes
                // back as {"echoed":{"n":1}}.
                call.resolve(nlohmann::json{{"echoed", nlohmann::json::parse(call.arguments)}}.dump());
                return true;
            }
            if (call.command == "keep") {
                // Keeps the raw argument text and replies with its length in bytes.
                // ALargeArgumentReachesTheCommandAsThePageWroteIt compares that length with the
                // text it expects.
                kept_arguments = call.arguments;
                call.resolve(std::to_string(call.arguments.size()));
                return true;
            }
            if (call.command == "probe") {
                call.resolve("null");
                return true;
            }
            if (call.command == "fail") {
                call.reject("it failed");
                return true;
            }
            if (call.command == "garbled") {
                // Resolves with text that is not JSON, so the shell itself has to turn this reply
                // into a rejection for the page.
                call.resolve("{oops");
                return true;
            }
            if (call.command == "later") {
                // Replies come from any thread, and only the first counts.
                workers.emplace_back([call] {
                    std::this_thread::sleep_for(20ms);
                    call.resolve(R"("from a worker")");
                    // This second resolve must have no effect: the page's promise only ever sees
                    // "from a worker".
                    call.resolve(R"("twice")");
                });
                return true;
            }
            return false;
        });
        // Registered with an empty prefix; the tests read the events of every label they open from
        // it. It keeps (label, kind) pairs for saw() and the latest size and place of each label
        // for tests that poll them.
        shell->on_window_events_with_prefix("", [this](const std::string& label, WindowEvent& event) {
            events.push_back({label, event.kind});
            // Only the window labelled keep refuses a close request; CloseRequestsCanBePrevented
            // depends on this.
            if (event.kind == WindowEventKind::close_requested && label == "keep")
                event.prevent_close();
            if (event.kind == WindowEventKind::resized)
                last_size[label] = event.size;
            if (event.kind == WindowEventKind::moved)
                last_position[label] = event.position;
        });
    }

    void TearDown() override {
        // Workers may still hold a copied call or be about to call shell->exit, so they are joined
        // before the shell goes.
        for (auto& worker : workers)
            worker.join();
        shell.reset();
    }

    std::filesystem::path write_icon() {
        // Written under the home directory as a 32 by 32 RGBA picture with 8 bits per sample; the
        // directories are created first if missing.
        const auto path = std::filesystem::path(g_get_home_dir()) / "icons" / "32x32.png";
        std::filesystem::create_directories(path.parent_path());
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
        gdk_pixbuf_fill(pixbuf, 0xff8800ff);
        gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        return path;
    }

    // Creates the window, fetches its view and waits for its first load. A failure at any step is
    // recorded as an expectation failure and null is returned, so each test asserts the view
    // before using it.
    WebKitWebView* open(const WindowOptions& options) {
        loaded_ = false;
        auto created = shell->create_window(options);
        EXPECT_TRUE(created) << created.error().message();
        WebKitWebView* view = shell->web_view(options.label);
        EXPECT_NE(view, nullptr);
        if (!view)
            return nullptr;
        wait_loaded(view);
        return view;
    }

    void wait_loaded(WebKitWebView* view) {
        // Uses pump_until's default limit. A timeout only records a failure, and the caller goes
        // on with the view anyway.
        EXPECT_TRUE(pump_until([&] {
            return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
        }));
    }

    // Returns a copy taken under the lock, because the handler appends from whatever thread
    // delivers the call.
    std::vector<std::string> recorded_calls() {
        std::scoped_lock lock(mutex);
        return calls;
    }

    // Tells whether any event of that kind was recorded for the label at any point; it does not
    // count them or look at their order.
    bool saw(const std::string& label, WindowEventKind kind) const {
        return std::ranges::any_of(events, [&](const auto& e) { return e.first == label && e.second == kind; });
    }

    std::unique_ptr<GtkShell> shell;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::string kept_arguments;
    std::vector<std::thread> workers;
    std::vector<std::pair<std::string, WindowEventKind>> events;
    std::map<std::string, PhysicalSize> last_size;
    std::map<std::string, PhysicalPosition> last_position;
    bool loaded_ = false;
};

// The options asked for are read back from GTK and the shell. With no window manager, the inner
// size and the outer place equal what was requested. A second window with a taken label is
// refused, and an unknown label gives a not-found error.
TEST_F(GtkShellTest, CreatesWindowsWithTheirOptions) {
    WindowOptions options;
    options.label = "main";
    options.title = "Options test";
    options.inner_size = LogicalSize{640, 480};
    options.min_size = LogicalSize{320, 200};
    options.position = LogicalPosition{40, 50};
    options.decorations = false;
    options.skip_taskbar = true;
    WebKitWebView* view = open(options);
    ASSERT_NE(view, nullptr);

    EXPECT_TRUE(shell->has_window("main"));
    EXPECT_FALSE(shell->has_window("other"));
    EXPECT_THAT(shell->window_labels(), ElementsAre("main"));
    GtkWindow* window = shell->native_window("main");
    EXPECT_STREQ(gtk_window_get_title(window), "Options test");
    EXPECT_FALSE(gtk_window_get_decorated(window));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "orvanta://app/");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    // At scale factor 1, the logical 640 by 480 requested equals the physical size read back.
    EXPECT_EQ(shell->inner_size("main"), (PhysicalSize{640, 480}));
    EXPECT_EQ(shell->outer_position("main"), (PhysicalPosition{40, 50}));
    EXPECT_EQ(shell->scale_factor("main"), 1.0);

    // Same options, same label: creation must fail with a message naming the taken label.
    auto duplicate = shell->create_window(options);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message(), "A window with the label main already exists");
    EXPECT_EQ(shell->inner_size("nowhere").error().message(), "Window nowhere not found");
}

// Sizes and places are given in physical pixels. The test first waits for the shell's own resized
// and moved events, then for the page's shell:resized and shell:moved listeners to have received
// the same values.
TEST_F(GtkShellTest, MovesAndResizesInPhysicalPixelsAndTellsThePage) {
    // The options are built by a lambda called on the spot, so the 400 by 300 size can be set
    // inline.
    WebKitWebView* view = open([] { auto o = window_options("main"); o.inner_size = LogicalSize{400, 300}; return o; }());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->native_window("main"))); }));

    ASSERT_TRUE(shell->set_size("main", {720, 510}));
    ASSERT_TRUE(shell->set_position("main", {130, 140}));
    ASSERT_TRUE(pump_until([&] {
        return last_size["main"] == PhysicalSize{720, 510} && last_position["main"] == PhysicalPosition{130, 140};
    }));
    EXPECT_EQ(shell->inner_size("main"), (PhysicalSize{720, 510}));
    EXPECT_EQ(shell->outer_position("main"), (PhysicalPosition{130, 140}));

    ScriptResult seen;
    ASSERT_TRUE(pump_until([&] {
        // Each entry is stringified and the entries are joined by spaces. run_in_page hands that
        // string back JSON-encoded, so its inner quotes arrive as backslash-quote, and the
        // searched texts are written that way.
        seen = run_in_page(view, "return window.seen.map(JSON.stringify).join(' ');");
        return seen.json.find(R"([\"moved\",{\"x\":130,\"y\":140}])") != std::string::npos &&
               seen.json.find(R"([\"resized\",{\"width\":720,\"height\":510}])") != std::string::npos;
    })) << seen.json;
}

// Frames are put around the native window by test helpers. The outer size must grow by the frame's
// extents and shrink back once the frame is removed, and GDK's frame extents must agree with it.
TEST_F(GtkShellTest, TheOuterSizeAndPlaceFollowTheFrameAWindowManagerPutsAroundTheWindow) {
    auto options = window_options("framed");
    options.inner_size = LogicalSize{300, 200};
    options.position = LogicalPosition{100, 120};
    options.decorations = false;
    ASSERT_NE(open(options), nullptr);
    GtkWidget* widget = GTK_WIDGET(shell->native_window("framed"));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(widget); }));
    GdkWindow* native = gtk_widget_get_window(widget);
    auto outer_is = [&](PhysicalSize expected) {
        return pump_until([&] { return shell->outer_size("framed") == expected; });
    };
    auto outer_in_gdk = [&] {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        return frame;
    };
    // No window manager here: nothing around the window.
    EXPECT_TRUE(outer_is({300, 200}));

    // A title bar of 25 and borders of 5; the frame's corner is the window's place.
    test::frame_window(native, 400, 300, 5, 25, 5, 5);
    // 300 wide plus a border of 5 on each side gives 310; 200 high plus the title bar of 25 and a
    // bottom border of 5 gives 230.
    EXPECT_TRUE(outer_is({310, 230}));
    // The moved event reports the frame's corner at 400, 300, the place frame_window was given.
    EXPECT_TRUE(pump_until([&] { return last_position["framed"] == PhysicalPosition{400, 300}; }));
    EXPECT_EQ(outer_in_gdk().width, 310);
    EXPECT_EQ(outer_in_gdk().height, 230);

    // Let go again: the frame learnt before must not stay.
    test::unframe_window(native, 500, 400);
    // Back to the bare 300 by 200 at the new place 500, 400; a frame remembered from before would
    // still give 310 by 230 here.
    EXPECT_TRUE(outer_is({300, 200}));
    EXPECT_TRUE(pump_until([&] { return last_position["framed"] == PhysicalPosition{500, 400}; }));
    EXPECT_EQ(outer_in_gdk().width, 300);
}

TEST_F(GtkShellTest, AMoveAskedForAgainBringsBackAWindowMovedElsewhere) {
    ASSERT_NE(open(window_options("moved")), nullptr);
    GtkWidget* widget = GTK_WIDGET(shell->native_window("moved"));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(widget); }));
    auto is_at = [&](PhysicalPosition expected) {
        return pump_until([&] { return last_position["moved"] == expected; });
    };
    ASSERT_TRUE(shell->set_position("moved", {200, 150}));
    ASSERT_TRUE(is_at({200, 150}));
    // Asked again where it is: it stays.
    ASSERT_TRUE(shell->set_position("moved", {200, 150}));
    // Asking again for the current place must leave the window where it is; settle lets any move
    // this caused land before the place is read.
    ASSERT_TRUE(settle());
    EXPECT_EQ(shell->outer_position("moved"), (PhysicalPosition{200, 150}));

    // A move made from outside the shell, as a window manager or user would make it; the shell
    // learns of it only through the moved event.
    test::move_window_from_outside(gtk_widget_get_window(widget), 600, 500);
    ASSERT_TRUE(is_at({600, 500}));
    // Asking for 200, 150 again must reach the window even though it equals the last request, so
    // the shell may not skip a move by comparing it with what it asked for before.
    ASSERT_TRUE(shell->set_position("moved", {200, 150}));
    EXPECT_TRUE(is_at({200, 150}));
    EXPECT_EQ(shell->outer_position("moved"), (PhysicalPosition{200, 150}));
}

// A page of our own gets __ODB__ with its window label and the webkit transport. Each call reaches
// the handler exactly once, and every reply or rejection comes back to the page word for word.
TEST_F(GtkShellTest, AnswersBridgeCallsFromOurPageOnce) {
    WebKitWebView* view = open(window_options("main"));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(run_in_page(view, "return window.__ODB__.label;").json, R"("main")");
    EXPECT_EQ(run_in_page(view, "return window.__ODB__.transport;").json, R"("webkit")");

    // Non-ASCII text and an embedded quote must survive the round trip unchanged.
    auto echoed = run_in_page(view, "return await window.__ODB__.invoke('echo', {value: 42, text: 'é\"'});");
    ASSERT_TRUE(echoed.ok) << echoed.json;
    EXPECT_EQ(nlohmann::json::parse(echoed.json), nlohmann::json::parse(R"({"echoed":{"value":42,"text":"é\""}})"));

    // The raw protocol of docs/bridge.md, as a transport of its own would use it.
    auto raw = run_in_page(view, R"(
        return await new Promise((resolve) => {
          const reply = window.__ODB__.reply;
          window.webkit.messageHandlers.odb.postMessage(
              {token: window.__ODB__.token, id: 77, kind: "invoke", name: "probe"});
          const started = Date.now();
          const check = () => (window.__ODB__ && Date.now() - started > 200) ? resolve("posted") : setTimeout(check, 20);
          check();
        });)");
    // The raw post has no reply handling, so the script only waits 200 ms. Its arrival is shown by
    // probe@main among the recorded calls below.
    EXPECT_EQ(raw.json, R"("posted")");

    // The text the handler rejects with reaches the page as the thrown value.
    auto failed = run_in_page(view, "try { await window.__ODB__.invoke('fail'); return 'resolved'; } catch (e) { return e; }");
    EXPECT_EQ(failed.json, R"("it failed")");
    // A command no handler takes is rejected by the shell with a message that names it.
    auto unknown = run_in_page(view, "try { await window.__ODB__.invoke('nope', {}); return 'resolved'; } catch (e) { return e; }");
    EXPECT_EQ(unknown.json, R"("Command nope not found")");
    auto garbled = run_in_page(view, "try { await window.__ODB__.invoke('garbled'); return 'resolved'; } catch (e) { return e; }");
    EXPECT_EQ(garbled.json, R"("Command garbled gave a reply that is not JSON")");
    // Waits for the worker's reply; the second resolve the worker sends never replaces the first.
    auto later = run_in_page(view, "return await window.__ODB__.invoke('later');");
    EXPECT_EQ(later.json, R"("from a worker")");

    // Window operations go through shell(), not the command handler, so they never show up among
    // the recorded calls.
    auto label = run_in_page(view, "return await window.__ODB__.shell('inner-size');");
    ASSERT_TRUE(label.ok);
    EXPECT_TRUE(nlohmann::json::parse(label.json).contains("width")) << label.json;
    // 'up' is not one of the eight directions, so the call is refused with the list of those
    // accepted.
    auto bad_drag = run_in_page(view, "try { await window.__ODB__.shell('start-resize-drag', {direction: 'up'}); } catch (e) { return e; }");
    EXPECT_EQ(bad_drag.json, R"("start-resize-drag needs a direction: n, s, e, w, ne, nw, se or sw")");

    // Exact order and count: each invoke and the raw probe arrive once, and nothing else was
    // handed to the handler.
    EXPECT_THAT(recorded_calls(), ElementsAre("echo@main", "probe@main", "fail@main", "nope@main", "garbled@main", "later@main"));
}

// The WebKit bridge's window operations and its wording, reply by reply
// (the HTTP bridge's differ where headless_shell_test says).
TEST_F(GtkShellTest, WindowOperationsAnswerAsTheWebKitBridgeWordsThem) {
    // Size and place are read from the shell first, so the expected replies hold whatever this
    // window actually got.
    WebKitWebView* view = open(window_options("main"));
    ASSERT_NE(view, nullptr);
    const PhysicalSize size = shell->inner_size("main").value();
    const PhysicalPosition position = shell->outer_position("main").value();
    struct Case {
        std::string name;
        std::string arguments;  // a script literal
        std::string reply;      // the value, or {"error": the rejection}
    };
    const std::vector<Case> cases = {
        // This bridge answers with sorted keys.
        {"inner-size", "{}", fmt::format(R"({{"height":{},"width":{}}})", size.height, size.width)},
        {"outer-position", "{}", fmt::format(R"({{"x":{},"y":{}}})", position.x, position.y)},
        {"scale-factor", "{}", "1"},
        // No button is held, so a drag is refused once its direction is read.
        {"start-drag", "{}", R"({"error":"No mouse button is held for a drag"})"},
        {"start-resize-drag", "{direction: 'NorthWest'}", R"({"error":"No mouse button is held for a drag"})"},
        {"start-resize-drag", "{direction: 'sw'}", R"({"error":"No mouse button is held for a drag"})"},
        {"start-resize-drag", "{}",
         R"({"error":"start-resize-drag needs a direction: n, s, e, w, ne, nw, se or sw"})"},
        // What only scripts of the HTTP bridge may ask.
        {"move", "{x: 1, y: 2}", R"({"error":"Unknown window operation move"})"},
        {"resize", "{width: 10, height: 20}", R"({"error":"Unknown window operation resize"})"},
        {"close", "{}", R"({"error":"Unknown window operation close"})"},
        {"fly", "{}", R"({"error":"Unknown window operation fly"})"},
    };
    // The page returns stringified text. Parsing run_in_page's JSON therefore gives back a string,
    // which is compared character for character with c.reply, key order included.
    for (const auto& c : cases) {
        // As the page reads it: a returned object's keys would be reordered.
        auto answer = run_in_page(view, "try { return JSON.stringify(await window.__ODB__.shell('" + c.name + "', " +
                                            c.arguments + ")); } catch (e) { return JSON.stringify({error: e}); }");
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(nlohmann::json::parse(answer.json), c.reply) << c.name << " " << c.arguments;
    }
    // None of the refused operations, close among them, closed the window.
    EXPECT_TRUE(shell->has_window("main"));
}

// The open-file dialogs shown now (GTK's own, where no portal stands in).
std::vector<GtkFileChooserDialog*> shown_file_dialogs() {
    // Walks GTK's list of top-level windows and keeps the visible file chooser dialogs; only the
    // list is freed, not the windows it points to.
    std::vector<GtkFileChooserDialog*> dialogs;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            dialogs.push_back(GTK_FILE_CHOOSER_DIALOG(item->data));
    g_list_free(toplevels);
    return dialogs;
}

// For each case, the page's title and filters must show up on GTK's dialog, and cancelling must
// resolve the page's promise with null.
TEST_F(GtkShellTest, TheOpenFileDialogHasThePagesTitleAndFiltersAndAnswersNullWhenCancelled) {
    WebKitWebView* view = open(window_options("main"));
    ASSERT_NE(view, nullptr);
    struct Case {
        std::string arguments;
        std::string title;
        std::vector<std::string> filters;
    };
    for (const auto& c : std::vector<Case>{
             {R"({title: 'Choose Placeholder Image', filters: [{name: 'Images', extensions: ['png', 'jpg']}]})",
              "Choose Placeholder Image", {"Images"}},
             // Without a title, or with one that is no text, the dialog has GTK's own.
             {R"({filters: [{name: 'Audio', extensions: ['mp3']}]})", "", {"Audio"}},
             {R"({title: 7, filters: []})", "", {}},
         }) {
        SCOPED_TRACE(c.arguments);
        // The promise is not awaited, so the script returns while the dialog is open; the page
        // later stores the chosen path, or null, in window.answer.
        run_in_page(view, "window.answer = 'waiting'; window.__ODB__.shell('open-file-dialog', " + c.arguments +
                              ").then((path) => { window.answer = path; }); return 0;");
        ASSERT_TRUE(pump_until([] { return !shown_file_dialogs().empty(); }));
        // Each case waits until the previous dialog is gone, so the first one listed belongs to
        // this case.
        GtkFileChooserDialog* dialog = shown_file_dialogs().front();
        const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
        // A null title is read as empty text, to match the cases with no usable title.
        EXPECT_EQ(title ? std::string(title) : std::string(), c.title);
        std::vector<std::string> filters;
        GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = list; item; item = item->next)
            filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
        // The list is new, but the filters in it belong to the chooser, so only the list is freed.
        g_slist_free(list);
        EXPECT_EQ(filters, c.filters);

        // Cancelling stands for the user's answer; the page must receive null, not a rejection or
        // an empty path.
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        ScriptResult answer;
        ASSERT_TRUE(pump_until([&] {
            answer = run_in_page(view, "return window.answer;");
            return answer.json != R"("waiting")";
        }));
        EXPECT_EQ(answer.json, "null");
        // Waits for the dialog to leave before the next case opens its own.
        ASSERT_TRUE(pump_until([] { return shown_file_dialogs().empty(); }));
    }
}

// Each bad message goes straight to the message handler. The shell drops it with a warning naming
// the reason and carries on, and none of them reaches the command handler.
TEST_F(GtkShellTest, DropsMalformedMessagesWithTheirReasonAndGoesOn) {
    log::ScopedCapture capture;
    WebKitWebView* view = open(window_options("main"));
    ASSERT_NE(view, nullptr);
    struct Case {
        std::string message;  // a script expression; `token` is the page's own
        std::string reason;
    };
    const std::vector<Case> cases = {
        {R"("not json")", "the message is not a JSON object"},
        {R"(JSON.stringify({token, id: 1, kind: "invoke", name: "echo", args: {a: 1}}).slice(0, -2))",
         "the message is not a JSON object"},
        {R"({token, id: 2, kind: "invoke", name: 5})", "the message has no name"},
        {R"(JSON.stringify({token, id: 3, kind: "invoke", name: ["echo"]}))", "the message has no name"},
        {R"({token, id: 4, kind: "invoke", name: "echo", args: [1]})", "the message's arguments are not an object"},
        {R"(JSON.stringify({token, id: 5, kind: "invoke", name: "echo", args: "{}"}))",
         "the message's arguments are not an object"},
        {R"({token, id: 6.5, kind: "invoke", name: "echo"})", "the message has no call id"},
        {R"({token, id: 7, kind: "eval", name: "echo"})", R"(unknown message kind "eval")"},
        {R"({token: "made-up", id: 8, kind: "invoke", name: "echo"})", "the message carries no valid token"},
    };
    // Messages are given both as objects and as JSON text, and both forms must be judged alike.
    // slice(0, -2) cuts off the two closing braces, leaving text that is not JSON.
    for (const auto& c : cases) {
        // token is declared in the script, so each case's expression can use the page's real
        // token.
        auto posted = run_in_page(view, "const token = window.__ODB__.token; window.webkit.messageHandlers.odb.postMessage(" +
                                            c.message + "); return 0;");
        EXPECT_TRUE(posted.ok) << c.message << ": " << posted.json;
    }
    // Messages are handled in order: once this reply is in, so are the drops.
    EXPECT_EQ(run_in_page(view, "return await window.__ODB__.invoke('echo', {n: 1});").json, R"({"echoed":{"n":1}})");
    // Each reason is looked for as a warning of target gtk_shell that names window main.
    for (const auto& c : cases)
        EXPECT_TRUE(capture->contains(log::Level::warn, "gtk_shell", "Dropped a bridge message in window main: " + c.reason))
            << c.reason;
    // Only the final, well-formed echo was recorded; none of the dropped messages reached the
    // handler.
    EXPECT_THAT(recorded_calls(), ElementsAre("echo@main"));
}

TEST_F(GtkShellTest, ALargeArgumentReachesTheCommandAsThePageWroteIt) {
    WebKitWebView* view = open(window_options("main"));
    ASSERT_NE(view, nullptr);
    // About 7 MB of text: two million byte values.
    const std::size_t count = 2'000'000;
    // The expected text is what JSON.stringify writes for the page's object: the values 0 to 255
    // repeating, joined by commas with no spaces, then the width and the title.
    std::string expected = R"({"outputId":"cam-1","frameData":[)";
    for (std::size_t i = 0; i < count; ++i)
        expected += (i ? "," : "") + std::to_string(i % 256);
    expected += R"(],"width":1.5,"title":"café"})";
    auto sent = run_in_page(view, fmt::format(R"(
        const frameData = new Array({});
        for (let i = 0; i < frameData.length; ++i) frameData[i] = i % 256;
        return await window.__ODB__.invoke('keep', {{outputId: 'cam-1', frameData, width: 1.5, title: 'caf\u00e9'}});)",
                                              count));
    ASSERT_TRUE(sent.ok) << sent.json.substr(0, 200);
    // The handler replies with the byte length of the text it received, so the lengths must match
    // before the full comparison is made.
    EXPECT_EQ(sent.json, std::to_string(expected.size()));
    std::scoped_lock lock(mutex);
    // Compared with == rather than EXPECT_EQ, so a mismatch prints only the first 100 characters
    // instead of megabytes.
    EXPECT_TRUE(kept_arguments == expected) << kept_arguments.substr(0, 100);
}

// Two windows share one web context but each page has its own token, and a single emit reaches the
// greeting listener of both exactly once.
TEST_F(GtkShellTest, EventsReachEveryWindowOfOneWebProcess) {
    WebKitWebView* first = open(window_options("main"));
    WebKitWebView* second = open(window_options("toast_1", "/toast?title=Hi"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(webkit_web_view_get_context(first), webkit_web_view_get_context(second));
    EXPECT_EQ(run_in_page(second, "return window.__ODB__.label;").json, R"("toast_1")");
    EXPECT_NE(run_in_page(first, "return window.__ODB__.token;").json,
              run_in_page(second, "return window.__ODB__.token;").json);

    ASSERT_TRUE(shell->emit("greeting", R"({"text":"hello"})"));
    for (WebKitWebView* view : {first, second}) {
        EXPECT_TRUE(pump_until([&] {
            return run_in_page(view, "return window.seen.filter(e => e[0] === 'greeting').length;").json == "1";
        }));
    }
}

TEST_F(GtkShellTest, EveryViewHasTheShellsSettingsAndAPlainOneDrawsWithoutCompositing) {
    WebKitWebView* first = open(window_options("main"));
    WebKitWebView* related = open(window_options("stream", "/stream"));
    WindowOptions plain_options = window_options("toast_1", "/toast?title=Hi");
    // Only this window turns accelerated compositing off; its policy must become never while the
    // other two keep another policy.
    plain_options.accelerated_compositing = false;
    WebKitWebView* plain = open(plain_options);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(related, nullptr);
    ASSERT_NE(plain, nullptr);
    for (WebKitWebView* view : {first, related, plain}) {
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        EXPECT_TRUE(webkit_settings_get_enable_webrtc(settings));
        EXPECT_TRUE(webkit_settings_get_enable_media_stream(settings));
        EXPECT_FALSE(webkit_settings_get_media_playback_requires_user_gesture(settings));
        EXPECT_FALSE(webkit_settings_get_javascript_can_open_windows_automatically(settings));
        // All three views share the first view's context, whatever their compositing.
        EXPECT_EQ(webkit_web_view_get_context(view), webkit_web_view_get_context(first));
    }
    EXPECT_NE(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(first)),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    EXPECT_NE(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(related)),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(plain)),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A plain page still runs and talks to the core.
    EXPECT_EQ(run_in_page(plain, "return window.__ODB__.label;").json, R"("toast_1")");
}

// A picture addressed through gtk::local_file_address must load with crossOrigin set to anonymous
// and leave the canvas it is drawn on readable.
TEST_F(GtkShellTest, ALocalPictureDrawnOnACanvasLeavesItExportable) {
    // One red pixel.
    constexpr unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
        0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // Named with the process id, so test runs going on in parallel do not write the same file.
    const auto picture = std::filesystem::path(::testing::TempDir()) / fmt::format("odb-canvas-{}.png", ::getpid());
    {
        std::ofstream out(picture, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png), sizeof png);
    }
    WebKitWebView* view = open(window_options("main"));
    ASSERT_NE(view, nullptr);
    // As the frame pump does: loaded with CORS, drawn, then encoded.
    auto exported = run_in_page(view, fmt::format(R"(
        const image = new Image();
        image.crossOrigin = 'anonymous';
        await new Promise((resolve, reject) => {{
          image.onload = resolve;
          image.onerror = () => reject('the picture did not load');
          image.src = '{}';
        }});
        const canvas = document.createElement('canvas');
        canvas.width = 1;
        canvas.height = 1;
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        const red = context.getImageData(0, 0, 1, 1).data[0];
        return [red, canvas.toDataURL('image/jpeg', 0.85).startsWith('data:image/jpeg')];)",
                                                  gtk::local_file_address(picture.string())));
    // Removed as soon as the script is done and before its result is checked, so a failed
    // assertion leaves no file behind.
    std::filesystem::remove(picture);
    ASSERT_TRUE(exported.ok) << exported.json;
    // A canvas tainted by a picture of another origin throws on getImageData and toDataURL. 255 in
    // the red channel and a JPEG data URL show that the local file left it readable.
    EXPECT_EQ(exported.json, "[255,true]");
}

// Foreign pages, framed or top-level, get no __ODB__, and nothing they post reaches the handler,
// whatever token they use. A call from our own top frame still gets through.
TEST_F(GtkShellTest, PagesOfAnotherOriginGetNoBridge) {
    ForeignServer server;
    // Must be set before /framing is opened, because test_asset serves whatever this holds at that
    // moment.
    framing_page = "<!doctype html><html><body><iframe src='" + server.address("/player") + "'></iframe></body></html>";

    // A frame of another origin inside our page (the stream window's player).
    WebKitWebView* framing = open(window_options("stream", "/framing"));
    ASSERT_NE(framing, nullptr);
    // Once /ran has been asked for, the frame's script has already posted its three tries.
    ASSERT_TRUE(pump_until([&] { return server.ran() >= 1; }));

    // A window showing another origin outright.
    WebKitWebView* foreign = open(window_options("elsewhere", server.address("/page")));
    ASSERT_NE(foreign, nullptr);
    ASSERT_TRUE(pump_until([&] { return server.ran() >= 2; }));
    // A top-level page of another origin is not given __ODB__ at all.
    EXPECT_EQ(run_in_page(foreign, "return typeof window.__ODB__;").json, R"("undefined")");

    // Even the right token, had it leaked, does not help a page of another origin.
    const std::string leaked = run_in_page(framing, "return window.__ODB__.token;").json;
    WebKitWebView* navigated = open(window_options("navigated"));
    ASSERT_NE(navigated, nullptr);
    // Read while the window still shows our page, then used from the foreign page it navigates to
    // next.
    const std::string navigated_token = run_in_page(navigated, "return window.__ODB__.token;").json;
    webkit_web_view_load_uri(navigated, server.address("/page").c_str());
    wait_loaded(navigated);
    ASSERT_TRUE(pump_until([&] { return server.ran() >= 3; }));
    // The token is JSON text with its quotes, so it drops into the script as a string literal; ids
    // 9 and 10 would show up as probe calls if they were accepted.
    run_in_page(navigated, "window.postFrom(" + navigated_token + ", 9); return 0;");
    run_in_page(foreign, "window.postFrom(" + leaked + ", 10); return 0;");

    // Whatever the shell was handed it has handled by now.
    ASSERT_TRUE(settle());
    // No try from any foreign page, whether made-up, the parent's, leaked or left over from
    // navigation, may reach the handler.
    EXPECT_TRUE(recorded_calls().empty()) << ::testing::PrintToString(recorded_calls());

    // The same call from our own top frame does arrive.
    EXPECT_TRUE(run_in_page(framing, "return await window.__ODB__.invoke('probe');").ok);
    // The only call recorded is the one from our top frame, labelled with the stream window.
    EXPECT_THAT(recorded_calls(), ElementsAre("probe@stream"));
}

TEST_F(GtkShellTest, CloseRequestsCanBePrevented) {
    open(window_options("keep"));
    WebKitWebView* go = open(window_options("go"));
    ASSERT_NE(go, nullptr);

    // Closes the window as a window manager's close would; the fixture's listener prevents it for
    // keep.
    gtk_window_close(shell->native_window("keep"));
    ASSERT_TRUE(pump_until([&] { return saw("keep", WindowEventKind::close_requested); }));
    // The page's own close button takes the same way.
    run_in_page(go, "window.__ODB__.shell('close-request'); return 0;");
    // go has no listener that prevents closing, so its page's close request ends in destroyed.
    ASSERT_TRUE(pump_until([&] { return saw("go", WindowEventKind::destroyed); }));
    // settle gives keep's refused close time to take effect, so a close that was not really
    // prevented would show up below.
    ASSERT_TRUE(settle());

    EXPECT_TRUE(shell->has_window("keep"));
    EXPECT_FALSE(saw("keep", WindowEventKind::destroyed));
    EXPECT_TRUE(saw("go", WindowEventKind::close_requested));
    EXPECT_FALSE(shell->has_window("go"));
    EXPECT_THAT(shell->window_labels(), ElementsAre("keep"));

    // Closing by the core asks nobody.
    events.clear();
    // close_window skips the close request entirely, so even keep goes; a second close_window on
    // the gone label returns failure.
    ASSERT_TRUE(shell->close_window("keep"));
    ASSERT_TRUE(pump_until([&] { return saw("keep", WindowEventKind::destroyed); }));
    EXPECT_FALSE(saw("keep", WindowEventKind::close_requested));
    EXPECT_FALSE(shell->has_window("keep"));
    EXPECT_FALSE(shell->close_window("keep"));
}

TEST_F(GtkShellTest, AClosedWindowLeavesNoWindowViewOrContentManagerBehind) {
    // A burst of toasts builds and closes a thousand windows: each must go whole.
    struct Kept {
        gpointer window = nullptr;
        gpointer view = nullptr;
        gpointer manager = nullptr;
    };
    // Each Kept is held through a pointer so its fields keep their address while the vector grows;
    // GObject writes null into them when the object is finalized.
    std::vector<std::unique_ptr<Kept>> kept;
    for (const char* label : {"toast_0", "toast_1"}) {
        auto options = window_options(label);
        // toast_0 is shown and toast_1 never is, so windows that were mapped and windows that were
        // not both have to be freed.
        options.visible = std::string_view(label) == "toast_0";  // one shown, one left hidden
        options.accelerated_compositing = false;
        WebKitWebView* view = open(options);
        ASSERT_NE(view, nullptr);
        auto& entry = kept.emplace_back(std::make_unique<Kept>());
        entry->window = shell->native_window(label);
        entry->view = view;
        entry->manager = webkit_web_view_get_user_content_manager(view);
        // A weak pointer turns to null when its object is finalized, which is how the test sees
        // that each part was freed.
        g_object_add_weak_pointer(G_OBJECT(entry->window), &entry->window);
        g_object_add_weak_pointer(G_OBJECT(entry->view), &entry->view);
        g_object_add_weak_pointer(G_OBJECT(entry->manager), &entry->manager);
    }
    for (const char* label : {"toast_0", "toast_1"})
        ASSERT_TRUE(shell->close_window(label));
    // Passes only once all three parts of both windows are gone; otherwise the message counts what
    // is left of each kind.
    EXPECT_TRUE(pump_until([&] {
        return std::ranges::all_of(kept, [](const auto& k) { return !k->window && !k->view && !k->manager; });
    })) << "left: " << std::ranges::count_if(kept, [](const auto& k) { return k->window != nullptr; }) << " windows, "
        << std::ranges::count_if(kept, [](const auto& k) { return k->view != nullptr; }) << " views, "
        << std::ranges::count_if(kept, [](const auto& k) { return k->manager != nullptr; }) << " content managers";
    // Weak pointers still set belong to objects still alive. They are removed because they point
    // into Kept entries that are freed when the test ends.
    for (auto& k : kept)
        for (gpointer* pointer : {&k->window, &k->view, &k->manager})
            if (*pointer)
                g_object_remove_weak_pointer(G_OBJECT(*pointer), pointer);
}

TEST_F(GtkShellTest, RunCreatesTheDescribedWindowsAndEndsWithTheExitCode) {
    AppDescription description;
    description.windows.push_back(window_options("main"));
    description.tray_icon = write_icon();
    // The fixture's shell is dropped before a new one is built from a description that lists a
    // main window and the tray icon.
    shell.reset();
    auto created = testing::make_test_shell(std::move(description), GtkShellOptions{test_asset});
    ASSERT_TRUE(created);
    shell = std::move(*created);

    bool had_window = false;
    bool had_tray = false;
    // run has to create the described window and the tray before calling the setup function. That
    // function records both and asks to exit from a worker thread, and run returns the code given
    // to exit.
    const int code = shell->run([&]() -> Result<void> {
        had_window = shell->has_window("main");
        had_tray = shell->has_tray();
        // exit() from another thread, once the loop runs.
        workers.emplace_back([this] { shell->exit(3); });
        return {};
    });
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(had_window);
    EXPECT_TRUE(had_tray);
}

// What a user sees of a start that failed, read off the screen while the
// shell waits, before the window manager's close button is clicked.
struct FailureDialogSeen {
    bool seen = false;
    std::string text;
    std::string secondary;
    std::string title;
    std::vector<std::string> other_windows;  // viewable beside it
    // Sixty seconds after the struct is created; past it, the looker stops waiting.
    std::chrono::steady_clock::time_point limit = std::chrono::steady_clock::now() + 60s;
    // Cleared when the timeout source removes itself, so the test knows whether it still has to
    // remove the source.
    bool looking = true;
};

// Runs every 20 ms on the main loop while run waits on the failure dialog. It takes the last
// mapped message dialog in GTK's top-level list and waits until X lists its window as a viewable
// dialog, or until the limit. Then it records the other viewable windows' titles, reads the
// dialog's texts and title, and clicks its close button, which ends the run. It returns
// G_SOURCE_REMOVE once it stops, with looking cleared.
gboolean look_for_failure_dialog(gpointer data) {
    auto& seen = *static_cast<FailureDialogSeen*>(data);
    GtkWidget* dialog = nullptr;
    g_autoptr(GList) toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)))
            dialog = GTK_WIDGET(item->data);
    if (!dialog) {
        // Only bounds a failing run: one that never shows it ends on its own.
        seen.looking = std::chrono::steady_clock::now() < seen.limit;
        return seen.looking ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(dialog));
    bool on_screen = false;
    seen.other_windows.clear();
    // other_windows is rebuilt on every look, so only the windows seen by the last look count.
    for (const auto& window : test::viewable_top_windows()) {
        if (window.id == xid)
            on_screen = window.dialog;
        else
            seen.other_windows.push_back(window.title);
    }
    // A dialog that is mapped but not yet listed as on screen is looked at again on the next tick,
    // until the limit.
    if (!on_screen && std::chrono::steady_clock::now() < seen.limit)
        return G_SOURCE_CONTINUE;
    seen.seen = on_screen;
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    // Both strings come back as copies the caller owns, so they are freed once copied.
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    seen.text = text ? text : "";
    seen.secondary = secondary ? secondary : "";
    g_free(text);
    g_free(secondary);
    seen.title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
    // Clicking the close button stands for the user's answer; run is expected to return after it
    // with code 1.
    test::click_close_button(xid);
    seen.looking = false;
    return G_SOURCE_REMOVE;
}

TEST_F(GtkShellTest, ASetupErrorIsShownInADialogUntilClosedAndEndsTheRunWithCodeOne) {
    AppDescription description;
    description.windows.push_back(window_options("main"));
    description.windows.back().title = "Orvanta Desk Bridge";
    description.tray_icon = write_icon();
    shell.reset();
    auto created = testing::make_test_shell(std::move(description), GtkShellOptions{test_asset});
    ASSERT_TRUE(created);
    shell = std::move(*created);

    FailureDialogSeen seen;
    // Added before run, so it fires while run is waiting on the dialog.
    const guint looker = g_timeout_add(20, look_for_failure_dialog, &seen);
    ::testing::internal::CaptureStdout();
    // The setup function fails with a message and a cause; the message must become the dialog's
    // text and the cause its secondary text.
    const int code = shell->run([]() -> Result<void> {
        return fail("Failed to load config: Failed to parse config.toml",
                    Error("invalid type: string \"1883\", expected u16 for key `mqtt.port` at line 2 column 8"));
    });
    const std::string output = ::testing::internal::GetCapturedStdout();
    // Once looking is false the source has removed itself, and removing it again would name a
    // source that no longer exists.
    if (seen.looking)
        g_source_remove(looker);
    EXPECT_EQ(code, 1);
    // The failure is also printed to standard output with the "Failed to setup app: " prefix.
    EXPECT_NE(output.find("Failed to setup app: Failed to load config: Failed to parse config.toml"), std::string::npos)
        << output;
    EXPECT_TRUE(seen.seen) << "no dialog on screen";
    EXPECT_EQ(seen.text, "Failed to load config: Failed to parse config.toml");
    EXPECT_EQ(seen.secondary, "invalid type: string \"1883\", expected u16 for key `mqtt.port` at line 2 column 8");
    EXPECT_EQ(seen.title, "Orvanta Desk Bridge");
    // Empty: the main window described for the failed start must not be viewable while the dialog
    // is up.
    EXPECT_THAT(seen.other_windows, ::testing::IsEmpty()) << "the failed start's windows are hidden";
    EXPECT_FALSE(shell->has_tray());
}

// An ending asked for while the dialog waits (a termination signal) closes it.
TEST_F(GtkShellTest, AnExitClosesTheSetupErrorsDialog) {
    // Only bounds a failing run: a dialog still open by then is answered here.
    bool answered_here = false;
    // Captureless, so it converts to a GSourceFunc. After 60 s it answers any dialog still open
    // and sets the flag, showing the test had to step in.
    auto answer = [](gpointer data) -> gboolean {
        g_autoptr(GList) toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next)
            if (GTK_IS_DIALOG(item->data)) {
                *static_cast<bool*>(data) = true;
                gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_NONE);
            }
        return G_SOURCE_REMOVE;
    };
    guint bound = g_timeout_add_seconds(60, answer, &answered_here);
    const int code = shell->run([&]() -> Result<void> {
        // exit(0) is asked from another thread while setup fails and must close the dialog by
        // itself; the run still ends with 1, not 0.
        workers.emplace_back([this] { shell->exit(0); });
        return fail("no config");
    });
    // Removed only if it has not fired; once fired, it removed itself by returning
    // G_SOURCE_REMOVE.
    if (!answered_here)
        g_source_remove(bound);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(answered_here) << "the exit left the dialog open";
}

TEST_F(GtkShellTest, TrayMenuItemsAndTheMiddleClickReachTheirHandlers) {
    std::vector<std::string> chosen;
    int clicks = 0;
    // The first handler counts icon clicks; the second records the id of each menu item chosen.
    shell->set_tray_handlers([&] { ++clicks; }, [&](const std::string& id) { chosen.push_back(id); });
    // exit is asked for before the menu is set, so run returns right after setup, and the tray and
    // its menu are read after run has returned.
    shell->run([&]() -> Result<void> {
        shell->exit(0);
        return shell->set_tray_menu({{"show", "Show Window"}, {"quit", "Quit"}});
    });
    ASSERT_TRUE(shell->has_tray());
    GtkMenu* menu = shell->tray()->menu();
    ASSERT_NE(menu, nullptr);
    g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(menu));
    ASSERT_EQ(g_list_length(items), 2u);
    auto* show = GTK_MENU_ITEM(g_list_nth_data(items, 0));
    auto* quit = GTK_MENU_ITEM(g_list_nth_data(items, 1));
    EXPECT_STREQ(gtk_menu_item_get_label(show), "Show Window");
    EXPECT_STREQ(gtk_menu_item_get_label(quit), "Quit");

    // Activated as quit then show, and chosen must keep that order; neither activation counts as a
    // click.
    gtk_menu_item_activate(quit);
    gtk_menu_item_activate(show);
    EXPECT_THAT(chosen, ElementsAre("quit", "show"));
    EXPECT_EQ(clicks, 0);

    // What the indicator does on a middle click of the icon.
    gtk_widget_mnemonic_activate(GTK_WIDGET(show), FALSE);
    // The mnemonic activation counted as one click and added no menu choice.
    EXPECT_EQ(clicks, 1);
    EXPECT_THAT(chosen, ElementsAre("quit", "show"));
}

TEST_F(GtkShellTest, ReportsThePrimaryMonitor) {
    // The test expects one monitor of 1280 by 1024 at the origin and scale 1, with no announced
    // area taking space, so the work area is the whole monitor.
    auto monitor = shell->primary_monitor();
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->size, (PhysicalSize{1280, 1024}));
    EXPECT_EQ(monitor->position, (PhysicalPosition{0, 0}));
    EXPECT_EQ(monitor->scale_factor, 1.0);
    EXPECT_EQ(monitor->work_area, (PhysicalRect{{0, 0}, {1280, 1024}}));
}

TEST_F(GtkShellTest, TheWorkAreaFollowsWhatTheDesktopAnnounces) {
    // The announced area leaves 48 rows at the bottom: 976 high, starting from the top.
    test::announce_work_area(0, 0, 1280, 976);
    // GTK looks for a window manager again at most every 15 s.
    auto work_area_is = [&](PhysicalRect expected) {
        return pump_until([&] { return shell->primary_monitor()->work_area == expected; }, 60s);
    };
    EXPECT_TRUE(work_area_is({{0, 0}, {1280, 976}}));
    // A panel moves to the top: the area read before must not stay.
    test::announce_work_area(0, 40, 1280, 984);
    // The new area starts 40 rows down and is 984 high, so it ends at row 1024 again.
    EXPECT_TRUE(work_area_is({{0, 40}, {1280, 984}}));
    // The list of monitors must report the same area as the primary monitor.
    EXPECT_EQ(shell->monitors().front().work_area, (PhysicalRect{{0, 40}, {1280, 984}}));
}

TEST_F(GtkShellTest, AccentColourFallsBackToTheThemeWithoutAPortal) {
    // No session bus here (see x_display.h): the Adwaita selection colour #3584e4.
    auto color = read_accent_color();
    ASSERT_TRUE(color) << color.error().message;
    // The expected word has FF in its top byte, followed by the bytes of #3584e4 in reverse order.
    EXPECT_EQ(*color, 0xFFE48435u);
}

TEST_F(GtkShellTest, EventsForOneWindowReachOnlyItsPage) {
    WebKitWebView* first = open(window_options("main"));
    WebKitWebView* second = open(window_options("toast_1", "/toast?title=Hi"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // emit_to reaches toast_1 alone; the emit after it reaches both windows.
    ASSERT_TRUE(shell->emit_to("toast_1", "greeting", R"({"to":"toast"})"));
    ASSERT_TRUE(shell->emit("greeting", R"({"to":"all"})"));
    auto greetings = [&](WebKitWebView* view) {
        return run_in_page(view, "return window.seen.filter(e => e[0] === 'greeting').map(e => e[1].to);").json;
    };
    // Both go out in order, so the page of main has seen all it will once it has the second.
    EXPECT_TRUE(pump_until([&] { return greetings(second) == R"(["toast","all"])"; }));
    // main must have the broadcast greeting only, never the one addressed to toast_1.
    EXPECT_TRUE(pump_until([&] { return greetings(first) == R"(["all"])"; }));
}

// A listener that throws on destroyed must not stop the shell's own handling: the error is logged
// under app_lib, and the label can be used again.
TEST_F(GtkShellTest, AThrowingListenerIsLoggedAndTheShellGoesOn) {
    log::ScopedCapture capture;
    // Registered for the label doomed only; the fixture's prefix listener still sees the destroyed
    // event alongside it.
    shell->on_window_event("doomed", [](const std::string&, WindowEvent& event) {
        if (event.kind == WindowEventKind::destroyed)
            throw std::runtime_error("listener broke");
    });
    open(window_options("doomed"));
    ASSERT_TRUE(shell->close_window("doomed"));
    EXPECT_TRUE(capture->contains(log::Level::error, "app_lib", "window event listener: listener broke"));
    // The shell's own bookkeeping went on: the window is gone and its label free.
    EXPECT_TRUE(saw("doomed", WindowEventKind::destroyed));
    EXPECT_FALSE(shell->has_window("doomed"));
    // Reopening under the same label only works if the closed window's entry was removed.
    WebKitWebView* again = open(window_options("doomed"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(run_in_page(again, "return await window.__ODB__.invoke('echo', {n: 1});").json,
              R"({"echoed":{"n":1}})");
}

TEST_F(GtkShellTest, AMalformedPageMessageIsLoggedAndTheBridgeGoesOn) {
    log::ScopedCapture capture;
    WebKitWebView* view = open(window_options("main"));
    ASSERT_NE(view, nullptr);
    // A name that is a number, and a kind of call there is none of.
    run_in_page(view, R"(
        const post = (message) => window.webkit.messageHandlers.odb.postMessage(
            Object.assign({token: window.__ODB__.token, kind: "invoke"}, message));
        post({id: 1, name: 5});
        post({id: 2, kind: "eval", name: "echo"});
        return 0;)");
    // Counts warnings from gtk_shell that name window main. It is polled because the posts return
    // before the shell has handled them.
    auto dropped = [&] {
        std::size_t count = 0;
        for (const auto& record : capture->records())
            count += record.level == log::Level::warn && record.target == "gtk_shell" &&
                     record.text.starts_with("Dropped a bridge message in window main");
        return count;
    };
    EXPECT_TRUE(pump_until([&] { return dropped() == 2; })) << dropped();
    // After two dropped messages, a normal call still gets its reply, and it is the only call
    // recorded.
    EXPECT_EQ(run_in_page(view, "return await window.__ODB__.invoke('echo', {n: 1});").json, R"({"echoed":{"n":1}})");
    EXPECT_THAT(recorded_calls(), ElementsAre("echo@main"));
}

// The middle value of the gaps between consecutive times, in milliseconds.
double median_gap(std::vector<double> times) {
    // Copies the times, takes the gaps between neighbours, and uses nth_element to sort only as
    // far as index size/2, the upper middle for an even count. With times 0, 30, 70, 100 the gaps
    // are 30, 40, 30 and the answer is 30; fewer than two times give no gaps and 0.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
        gaps.push_back(times[i] - times[i - 1]);
    if (gaps.empty())
        return 0;
    std::ranges::nth_element(gaps, gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2));
    return gaps[gaps.size() / 2];
}

// A window hidden to the tray: its page's 33 ms timer keeps firing at about
// that pace (WebKit would otherwise slow it to one tick a second).
TEST_F(GtkShellTest, AHiddenWindowsPageKeepsItsTimersPace) {
    WebKitWebView* view = open(window_options("main"));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->native_window("main"))); }));
    // Hidden, not closed, as a window sent to the tray is. The page must report hidden before the
    // timer starts, so every tick counted falls while it is hidden.
    ASSERT_TRUE(shell->hide_window("main"));
    ASSERT_TRUE(pump_until([&] { return run_in_page(view, "return document.visibilityState;").json == R"("hidden")"; }));
    run_in_page(view, "window.ticks = []; setInterval(() => window.ticks.push(performance.now()), 33); return 0;");
    ScriptResult ticks;
    ASSERT_TRUE(pump_until(
        [&] {
            // Returns null until 40 ticks are in, so the poll ends with a full list of times.
            ticks = run_in_page(view, "return window.ticks.length >= 40 ? window.ticks : null;");
            return ticks.json != "null";
        },
        120s));
    const double gap = median_gap(nlohmann::json::parse(ticks.json).get<std::vector<double>>());
    // 500 ms is far above the 33 ms asked for, but well under the one-second tick of a throttled
    // page.
    EXPECT_LT(gap, 500) << ticks.json;
}

// The real interface in a GTK window against a core that holds one scene: the
// Video Scenes page's frame pump draws and encodes in WebKit and sends
// 1920x1080 JPEG frames, and keeps sending once the window is hidden.
class GtkScenePageTest : public ::testing::Test {
protected:
    // No test assets are passed, so the window loads the real interface; every command goes to
    // answer.
    void SetUp() override {
        auto created = testing::make_test_shell();
        ASSERT_TRUE(created) << created.error().full_text();
        shell = std::move(*created);
        shell->set_command_handler([this](Invocation call) { return answer(call); });
    }
    void TearDown() override { shell.reset(); }

    // Answers only what the scene page needs: one 1920 by 1080 scene with a colour layer and a
    // rotated text layer, support reported as present, no placeholder pictures, and each frame
    // sent is recorded. Every other command returns false, and the page carries on without it.
    bool answer(Invocation& call) {
        if (call.command == "get_virtual_cameras") {
            call.resolve(R"({"inputs":[{"id":"s1","name":"Desk","type":"camera","device_id":null}],
                "outputs":[{"id":"s1","name":"Desk","width":1920,"height":1080,"fps":30,"enabled":true,
                "source_guid":null,"placeholder_image":null,"layers":[
                {"id":"l1","name":"Color","type":"color","source_id":null,"visible":true,"color":"#2040c0",
                 "image_path":null,"text":null,"font_family":null,"font_size":null,"text_color":null,
                 "transform":{"x":0,"y":0,"width":1,"height":1,"rotation":0,"opacity":1,"z_index":0,"crop_top":0,
                 "crop_right":0,"crop_bottom":0,"crop_left":0,"border_radius":0,"corner_smoothing":0}},
                {"id":"l2","name":"Text","type":"text","source_id":null,"visible":true,"color":null,
                 "image_path":null,"text":"Desk","font_family":"sans-serif","font_size":48,"text_color":"#ffffff",
                 "transform":{"x":0.1,"y":0.1,"width":0.5,"height":0.2,"rotation":10,"opacity":0.8,"z_index":1,
                 "crop_top":0,"crop_right":0,"crop_bottom":0,"crop_left":0,"border_radius":20,
                 "corner_smoothing":50}}]}]})");
            return true;
        }
        if (call.command == "check_virtualcam_support_cmd") {
            call.resolve(R"({"supported":true,"driver":"PipeWire","message":"ok","install_url":""})");
            return true;
        }
        if (call.command == "get_placeholder_image_base64" || call.command == "get_scene_placeholder_base64") {
            call.resolve("null");
            return true;
        }
        if (call.command == "send_virtual_frame") {
            // Parsed with exceptions off, so malformed arguments give a discarded value that fails
            // is_object instead of throwing inside the handler.
            const auto arguments = nlohmann::json::parse(call.arguments, nullptr, false);
            std::scoped_lock lock(mutex);
            // The arrival time in milliseconds on the steady clock, kept to microsecond
            // resolution.
            frame_times.push_back(static_cast<double>(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                    .count()) / 1000.0);
            // Only the first well-formed frame and the size it states are kept.
            if (first_frame.empty() && arguments.is_object() && arguments["frameData"].is_array()) {
                first_frame = arguments["frameData"].get<std::vector<std::uint8_t>>();
                first_size = {arguments["width"].get<int>(), arguments["height"].get<int>()};
            }
            call.resolve("null");
            return true;
        }
        return false;  // the main window's other commands: the page goes on without them
    }

    // Read under the same lock the handler appends under, because frames may arrive on any thread.
    std::size_t frames() {
        std::scoped_lock lock(mutex);
        return frame_times.size();
    }

    std::unique_ptr<GtkShell> shell;
    std::mutex mutex;
    std::vector<double> frame_times;
    std::vector<std::uint8_t> first_frame;
    std::pair<int, int> first_size;
};

// Width and height of a JPEG as gdk-pixbuf decodes it.
std::pair<int, int> decoded_size(const std::vector<std::uint8_t>& jpeg) {
    // Feeds the whole JPEG to a jpeg loader and reads the size once the loader is closed. Any
    // failure leaves 0 by 0, which never equals a real size.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
    std::pair<int, int> size{0, 0};
    if (gdk_pixbuf_loader_write(loader, jpeg.data(), jpeg.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr))
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
            size = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
    g_object_unref(loader);
    return size;
}

TEST_F(GtkScenePageTest, ARunningScenePumpsJpegFramesAlsoWhileTheWindowIsHidden) {
    WindowOptions options = window_options("main");
    options.inner_size = LogicalSize{1200, 800};
    ASSERT_TRUE(shell->create_window(options));
    WebKitWebView* view = shell->web_view("main");
    ASSERT_NE(view, nullptr);
    // Waits only for the load; the interface may render later, so each click below is retried
    // until its element exists.
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }, 60s));
    // Returns false while the element is missing, so pump_until keeps trying until the page has
    // rendered it.
    const auto click = [&](const std::string& test_id) {
        return run_in_page(view, R"(
            const element = document.querySelector('[data-testid=")" + test_id + R"("]');
            if (!element) return false;
            // A button widget carries its test id on the wrapper around the button.
            (element.querySelector('button') ?? element).click();
            return true;)").json == "true";
    };
    // The tab is opened first because the scene toggle lives on it.
    ASSERT_TRUE(pump_until([&] { return click("tab-virtual-cameras"); }, 60s));
    ASSERT_TRUE(pump_until([&] { return click("toggle-scene"); }, 60s));
    // The script after << runs only when the wait fails; it collects what the page can do, for the
    // failure message.
    ASSERT_TRUE(pump_until([&] { return frames() >= 3; }, 120s)) << run_in_page(view, R"(
        const c = document.createElement('canvas'); c.width = 64; c.height = 64;
        let bitmap = 'none';
        try { bitmap = String(await createImageBitmap(c)); } catch (e) { bitmap = 'failed: ' + e; }
        let worker = 'none';
        try {
          const address = performance.getEntriesByType('resource').map((r) => r.name).find((n) => n.includes('jpegWorker'));
          worker = 'address ' + address;
          const blob = await new OffscreenCanvas(8, 8).convertToBlob({type: 'image/jpeg', quality: 0.85});
          worker += ' main-thread blob ' + blob.type;
        } catch (e) { worker += ' failed: ' + e; }
        return JSON.stringify({status: document.querySelector('[data-testid="scene-status"]')?.textContent,
          offscreen: typeof OffscreenCanvas, bitmap, worker, text: document.body.innerText.slice(0, 300)});)").json;
    {
        std::scoped_lock lock(mutex);
        // The size the page states and the size of the encoded picture must both be 1920 by 1080.
        EXPECT_EQ(first_size, (std::pair{1920, 1080}));
        EXPECT_EQ(decoded_size(first_frame), (std::pair{1920, 1080}));
    }

    // Where this WebKit encodes: the page's encoding worker asked directly.
    const std::string encoder = run_in_page(view, R"(
        const bundle = await (await fetch(document.querySelector('script[type=module]').src)).text();
        const name = /jpegWorker-[\w-]+\.js/.exec(bundle)?.[0];
        if (!name) return 'the page (no worker in the bundle)';
        const worker = new Worker('/assets/' + name, {type: 'module'});
        const canvas = document.createElement('canvas');
        canvas.width = 16;
        canvas.height = 16;
        const picture = await createImageBitmap(canvas);
        return await new Promise((resolve) => {
          worker.onmessage = (event) => resolve(event.data.bytes ? 'a worker' : 'the page: ' + event.data.error);
          worker.onerror = (event) => resolve('the page: the worker failed: ' + event.message);
          worker.postMessage({id: 1, picture, quality: 0.85}, [picture]);
        });)").json;
    ASSERT_TRUE(shell->hide_window("main"));
    ASSERT_TRUE(pump_until([&] { return run_in_page(view, "return document.visibilityState;").json == R"("hidden")"; }));
    // Frames counted from here on were sent while hidden, and 20 of them must come within 120 s.
    const std::size_t hidden_at = frames();
    ASSERT_TRUE(pump_until([&] { return frames() >= hidden_at + 20; }, 120s)) << frames() - hidden_at;
    std::scoped_lock lock(mutex);
    // The lock is still held here, so the slice of hidden frame times cannot change while it is
    // copied.
    const std::vector<double> hidden(frame_times.begin() + static_cast<std::ptrdiff_t>(hidden_at), frame_times.end());
    // The pace is printed, not checked: a whole frame takes longer than a
    // throttled timer's second on a loaded machine under the sanitizers.
    // AHiddenWindowsPageKeepsItsTimersPace shows the throttling is off.
    std::printf("frames every %.0f ms while hidden, encoded in %s\n", median_gap(hidden), encoder.c_str());
}

// The pages carry a content policy for style sheets and fonts: under our own
// scheme the interface's own sheets, inline styles and shipped fonts still load.
TEST_F(GtkScenePageTest, TheInterfacesOwnStylesAndFontsLoadUnderItsContentPolicy) {
    ASSERT_TRUE(shell->create_window(window_options("main")));
    WebKitWebView* view = shell->web_view("main");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }, 60s));
    ScriptResult loaded;
    ASSERT_TRUE(pump_until(
        [&] {
            // Returns null until #app has children, so the poll waits for the interface to render.
            // document.fonts.load resolves with the matching faces, so a count above zero means
            // the shipped font loaded.
            loaded = run_in_page(view, R"(
                if (!document.querySelector('#app')?.children.length) return null;
                const own = [...document.styleSheets].filter((sheet) => sheet.href && sheet.href.includes('/assets/'));
                const faces = await document.fonts.load('16px "Inter Variable"');
                return {
                  policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? null,
                  ownRules: own.reduce((count, sheet) => count + sheet.cssRules.length, 0),
                  background: getComputedStyle(document.body).backgroundColor,
                  inter: faces.length,
                };)");
            return loaded.json != "null";
        },
        60s));
    ASSERT_TRUE(loaded.ok) << loaded.json;
    const auto page = nlohmann::json::parse(loaded.json);
    // The policy must begin with style-src 'self' 'unsafe-inline', which lets the interface's own
    // sheets and inline styles through.
    EXPECT_TRUE(page["policy"].is_string() && page["policy"].get<std::string>().starts_with("style-src 'self' 'unsafe-inline'"))
        << loaded.json;
    // Sheets served from /assets/ must have loaded with readable rules, counted across every such
    // sheet.
    EXPECT_GT(page["ownRules"].get<int>(), 0) << loaded.json;
    EXPECT_EQ(page["background"], "rgb(26, 26, 46)") << loaded.json;
    EXPECT_GT(page["inter"].get<int>(), 0) << loaded.json;
}

}  // namespace
}  // namespace odb::platform

namespace odb::platform {
namespace {

// The widgets WebKit put over the page (its login dialog is one), by type.
std::vector<std::string> widgets_over_the_page(WebKitWebView* view) {
    // gtk_container_forall also visits internal children, so a dialog WebKit adds to the view is
    // listed; each one is named by its GObject type.
    std::vector<std::string> names;
    gtk_container_forall(
        GTK_CONTAINER(view),
        [](GtkWidget* child, gpointer data) {
            static_cast<std::vector<std::string>*>(data)->push_back(G_OBJECT_TYPE_NAME(child));
        },
        &names);
    return names;
}

// A camera address that takes the connection and never answers.
struct SilentServer {
    // Binds a loopback socket to port 0 so the kernel picks a free port, listens, and reads the
    // chosen port back with getsockname. Any failed step leaves port at 0, which the test checks.
    // Nothing ever accepts, so a client's connection waits in the backlog of 16 for an answer that
    // never comes.
    SilentServer() {
        socket_ = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (socket_.get() < 0 || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_.get(), 16) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    FileDescriptor socket_;
    // Stays 0 unless every step of setting up the socket succeeded.
    int port = 0;
};

// The stream window's page, in WebKit, on a camera that asks for a login and
// on one that never answers: the page's own words with the camera's host,
// and never WebKit's login dialog over the page (which would hold the window
// and its close button until answered).
TEST(GtkStreamPageTest, ACameraThatAsksForALoginOrNeverAnswersGetsThePagesOwnWords) {
    auto created = testing::make_test_shell();
    ASSERT_TRUE(created) << created.error().full_text();
    auto shell = std::move(*created);
    // Only the accent colour and the stream stop are answered; every other command from the stream
    // page is refused.
    shell->set_command_handler([](Invocation call) {
        if (call.command == "get_system_accent_color") {
            call.resolve(R"("#3584e4")");
            return true;
        }
        if (call.command == "stop_go2rtc_stream") {
            call.resolve("null");
            return true;
        }
        return false;
    });
    testing::HttpServer asking;
    ASSERT_TRUE(asking.started()) << asking.error();
    asking.fallback([](const testing::HttpRequestSeen&) {
        testing::HttpReply reply = testing::HttpReply::text("login first");
        // A 401 with a Basic challenge is the reply that would make WebKit show its login dialog.
        reply.status = 401;
        reply.headers.emplace_back("WWW-Authenticate", R"(Basic realm="camera")");
        return reply;
    });
    SilentServer silent;
    ASSERT_NE(silent.port, 0);

    struct Case {
        std::string url;
        std::string host;
        std::string reason;
    };
    // The host the page must name is the loopback address with each server's own port.
    const Case cases[] = {
        {asking.url("/video"), fmt::format("127.0.0.1:{}", asking.port()), "The camera refused the login"},
        {fmt::format("http://127.0.0.1:{}/video", silent.port), fmt::format("127.0.0.1:{}", silent.port),
         "No answer from the camera"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The camera address goes into the page's query fully escaped; g_autofree frees the buffer
        // at the end of each case.
        g_autofree char* encoded = g_uri_escape_string(c.url.c_str(), nullptr, FALSE);
        // The label stream is reused by every case, which only works because the previous case
        // closed the window and waited for it to go.
        ASSERT_TRUE(shell->create_window(window_options("stream", std::string("/stream?url=") + encoded)));
        WebKitWebView* view = shell->web_view("stream");
        ASSERT_NE(view, nullptr);
        bool connecting_seen = false;
        std::string notice;
        EXPECT_TRUE(pump_until(
            [&] {
                auto read = run_in_page(view, R"(
                    const text = (id) => document.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;
                    return {connecting: text('stream-connecting'), failed: text('stream-failed')};)");
                if (!read.ok)
                    return false;
                auto page = nlohmann::json::parse(read.json);
                // Remembered across polls, since the connecting text may be gone by the time the
                // failure shows.
                connecting_seen = connecting_seen || page["connecting"].is_string();
                notice = page["failed"].is_string() ? page["failed"].get<std::string>() : "";
                // Polling ends once the failure notice has text.
                return !notice.empty();
            },
            90s));
        EXPECT_NE(notice.find(c.reason), std::string::npos) << notice;
        EXPECT_NE(notice.find("Host: " + c.host), std::string::npos) << notice;
        // Looked for by type name among the view's children, internal ones included.
        EXPECT_THAT(widgets_over_the_page(view), ::testing::Not(::testing::Contains("WebKitAuthenticationDialog")));
        if (c.reason == "No answer from the camera") {
            EXPECT_TRUE(connecting_seen) << "the window said it was connecting while it waited";
        }
        // Closed and waited for, so that the next case can create its window under the same label.
        ASSERT_TRUE(shell->close_window("stream"));
        ASSERT_TRUE(pump_until([&] { return !shell->has_window("stream"); }));
    }
}

}  // namespace
}  // namespace odb::platform
