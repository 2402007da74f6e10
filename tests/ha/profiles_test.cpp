/*
 * Tests the notification profile functions against notifications.toml in a temporary home. Create
 * and delete save at once and send RegisterProfile or UnregisterProfile on the channel, whose
 * receiver the fixture keeps. update_notification_profile keeps each edit in
 * shared_.pending_profile_saves and writes it after a debounce run on runtime_'s timers. Saves are
 * counted by the exact logged line kSaved, and messages() drains what the channel holds. The
 * checks cover one write per burst of edits, refused duplicate names and topic keys, load failures
 * and a closed channel, stale edits after a delete or a re-create, and concurrent changes.
 */
#include "ha/profiles.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "ha/device.h"
#include "support/temp_home.h"

namespace odb::ha {
namespace {

using namespace std::chrono_literals;
using config::NotificationProfile;
using ::testing::ElementsAre;

// Logged once per write of the file, by create, delete and each debounced edit alike.
constexpr char kSaved[] = "Saved notifications configuration to notifications.toml";

// An enabled profile with a fixed message; sound and image paths keep their defaults.
NotificationProfile profile(std::string name, std::string title = "Title", float volume = 1.0f) {
    NotificationProfile p;
    p.name = std::move(name);
    p.title = std::move(title);
    p.message = "Message";
    p.enabled = true;
    p.volume = volume;
    return p;
}

class ProfilesTest : public testing::TempHomeTest {
protected:
    // One channel of capacity 100: its sender goes into shared_ and its receiver stays here for
    // messages().
    ProfilesTest() : ProfilesTest(make_channel<HaCommand>(100)) {}
    explicit ProfilesTest(std::pair<Sender<HaCommand>, Receiver<HaCommand>> channel)
        : shared_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

    // Counts the saves logged so far by exact text.
    int saves() {
        int count = 0;
        for (const auto& record : capture_->records())
            count += record.text == kSaved;
        return count;
    }
    // Polls every 5 ms for up to 20 s; true once at least `count` saves were logged.
    bool wait_for_saves(int count) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (saves() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return saves() >= count;
    }
    // Waits until every timer due by now + `delay` has run.
    void wait_for_timers(std::chrono::milliseconds delay) {
        // The margin of 100 ms places this timer after every timer due by now plus `delay`, and
        // the test blocks until it ran.
        std::promise<void> done;
        runtime_.run_after(delay + 100ms, [&] { done.set_value(); });
        done.get_future().wait();
        runtime_.run_after(0ms, [] {});
    }
    // Dereferenced without a check: each caller expects the file to load.
    config::NotificationsConfig file() { return *config::load_notifications_config(); }
    // Drains every command queued so far without blocking.
    std::vector<HaCommand> messages() {
        std::vector<HaCommand> out;
        while (auto m = receiver_.try_receive())
            out.push_back(std::move(*m));
        return out;
    }

    log::ScopedCapture capture_;
    Runtime runtime_{2};
    HaShared shared_;
    Receiver<HaCommand> receiver_;
};

TEST_F(ProfilesTest, ASeriesOfQuickEditsIsWrittenOnceWithTheLastContent) {
    // Edits 100 ms apart under a debounce far longer than a loaded machine
    // could stretch those pauses.
    constexpr auto debounce = 2s;
    // Ten edits, each within the 2 s debounce of the one before, so the burst settles only after
    // the last.
    for (int i = 1; i <= 10; ++i) {
        update_notification_profile(runtime_, shared_, profile("door", "Edit " + std::to_string(i)), debounce);
        std::this_thread::sleep_for(100ms);
    }
    // The single save comes only after the last edit's debounce.
    ASSERT_TRUE(wait_for_saves(1));
    // The save came once the last edit had settled: every edit's timer is due.
    wait_for_timers(0ms);
    // Waiting out every due timer first shows no later save followed.
    EXPECT_EQ(saves(), 1);
    // The content written is the last edit's.
    EXPECT_EQ(file().profiles.at("door").title, "Edit 10");
    EXPECT_TRUE(capture_->contains(
        log::Level::info, "app_lib",
        "Saving profile after debounce: NotificationProfile { name: \"door\", title: \"Edit 10\", message: "
        "\"Message\", sound_path: None, image_path: None, enabled: true, volume: 1.0, muted: false }"));
    // Once written, the pending entry is removed from the shared map.
    EXPECT_TRUE(shared_.pending_profile_saves->lock()->empty());
    // Edits send no command on the channel.
    EXPECT_TRUE(messages().empty()) << "an edit tells Home Assistant nothing";
}

TEST_F(ProfilesTest, EditsFarApartAndEditsOfTwoProfilesAreEachWritten) {
    // Uses the default delay, kProfileSaveDelay.
    update_notification_profile(runtime_, shared_, profile("door", "First"));
    // Far apart: the second edit comes once the first was written.
    ASSERT_TRUE(wait_for_saves(1));
    EXPECT_EQ(file().profiles.at("door").title, "First");
    update_notification_profile(runtime_, shared_, profile("door", "Second"));
    ASSERT_TRUE(wait_for_saves(2));
    EXPECT_EQ(file().profiles.at("door").title, "Second");

    // Two names edited back to back each get their own save: the debounce is kept per name,
    // bringing the count to 4.
    update_notification_profile(runtime_, shared_, profile("bell", "Bell"));
    update_notification_profile(runtime_, shared_, profile("window", "Window"));
    ASSERT_TRUE(wait_for_saves(4));
    // One more full debounce passes without any extra save.
    wait_for_timers(kProfileSaveDelay);
    EXPECT_EQ(saves(), 4);
    auto profiles = file().profiles;
    // door, bell and window.
    EXPECT_EQ(profiles.size(), 3u);
    EXPECT_EQ(profiles.at("bell").title, "Bell");
    EXPECT_EQ(profiles.at("window").title, "Window");
}

TEST_F(ProfilesTest, CreateAndDeleteSaveAndTellHomeAssistant) {
    // With no file the list is an empty JSON array, and reading it creates no file.
    EXPECT_EQ(get_notification_profiles(), "[]") << "no file: no profiles";
    EXPECT_FALSE(std::filesystem::exists("notifications.toml"));

    ASSERT_TRUE(create_notification_profile(shared_, profile("door", "Door", 0.333f)));
    // Volume is written rounded to two decimals: 0.333 becomes 0.33.
    EXPECT_THAT(testing::read_file("notifications.toml"), ::testing::HasSubstr("volume = 0.33\n"));
    // A second create of a name never replaces the stored profile, nor an edit of it still waiting.
    shared_.pending_profile_saves->lock()->insert_or_assign(
        "door", PendingProfileSave{profile("door", "Door edited"), std::chrono::steady_clock::now()});
    // A pending edit of door was planted by hand above; the refused create must leave it and the
    // file unchanged.
    auto before_refusal = testing::read_file("notifications.toml");
    auto again = create_notification_profile(shared_, profile("door", "Front door", 0.125f));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "A profile named \"door\" already exists");
    EXPECT_EQ(testing::read_file("notifications.toml"), before_refusal);
    EXPECT_EQ(shared_.pending_profile_saves->lock()->at("door").profile.title, "Door edited");
    ASSERT_TRUE(create_notification_profile(shared_, profile("bell", "Bell", 0.125f)));
    // 0.125 is written as 0.13.
    EXPECT_THAT(testing::read_file("notifications.toml"), ::testing::HasSubstr("volume = 0.13\n"));

    auto listed = nlohmann::json::parse(*get_notification_profiles());
    ASSERT_EQ(listed.size(), 2u);
    // bell comes first although created second.
    EXPECT_EQ(listed[0]["name"], "bell");
    // A profile without a sound path is logged at debug with None.
    EXPECT_TRUE(capture_->contains(log::Level::debug, "app_lib", "Profile 'door': sound_path = None"));

    ASSERT_TRUE(delete_notification_profile(shared_, "door"));
    int before = saves();
    // Deleting an unknown name succeeds, rewrites the file unchanged and still sends an
    // unregister.
    ASSERT_TRUE(delete_notification_profile(shared_, "never-there"));
    EXPECT_EQ(saves(), before + 1) << "the file is rewritten unchanged";
    EXPECT_EQ(file().profiles.size(), 1u);

    std::vector<std::string> sent;
    for (auto& message : messages()) {
        if (auto* r = std::get_if<command::RegisterProfile>(&message))
            sent.push_back("register " + r->name);
        else if (auto* u = std::get_if<command::UnregisterProfile>(&message))
            sent.push_back("unregister " + u->name);
    }
    // Commands arrive in call order, the unknown name's unregister included.
    EXPECT_THAT(sent, ElementsAre("register door", "register bell", "unregister door", "unregister never-there"));
}

TEST_F(ProfilesTest, NamesWithTopicWildcardsAreTakenLikeAnyOther) {
    // Names holding the MQTT wildcards '+' and '#' are stored and registered under the names as
    // given.
    const std::vector<std::string> names{"a+b", "#1", "#"};
    for (const auto& name : names)
        ASSERT_TRUE(create_notification_profile(shared_, profile(name))) << name;
    auto stored = file().profiles;
    for (const auto& name : names)
        EXPECT_TRUE(stored.contains(name)) << name;
    std::vector<std::string> registered;
    for (auto& message : messages())
        if (auto* r = std::get_if<command::RegisterProfile>(&message))
            registered.push_back(r->name);
    // Registered in creation order, names unchanged.
    EXPECT_EQ(registered, names);
}

// Topics and ids carry a profile by its key: a name that gives another
// profile's key is refused, whichever of the two comes first.
TEST_F(ProfilesTest, ACreateOfAnotherProfilesTopicKeyIsRefused) {
    // Both orders: a name and then its topic key as a name, and a key first and then the name that
    // gives it; the second case also covers a non-ASCII name.
    for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
             {"Door Bell", topic_key("Door Bell")}, {topic_key("Küche"), "Küche"}}) {
        SCOPED_TRACE(second);
        // Each pair starts without a file, so the first create of the pair succeeds.
        std::filesystem::remove("notifications.toml");
        ASSERT_TRUE(create_notification_profile(shared_, profile(first)));
        auto before = testing::read_file("notifications.toml");
        auto refused = create_notification_profile(shared_, profile(second));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  fmt::format("A profile named \"{}\" would share the Home Assistant button of the profile \"{}\" "
                              "(both have the topic key {})",
                              second, first, topic_key(first)));
        // The refused create leaves the file byte for byte as it was.
        EXPECT_EQ(testing::read_file("notifications.toml"), before);
    }
    std::vector<std::string> registered;
    for (auto& message : messages())
        if (auto* r = std::get_if<command::RegisterProfile>(&message))
            registered.push_back(r->name);
    // Only the first of each pair was ever registered.
    EXPECT_EQ(registered, (std::vector<std::string>{"Door Bell", topic_key("Küche")}));
}

TEST_F(ProfilesTest, LoadFailuresAndAClosedChannelAreReplied) {
    // An unparsable file fails every function with the parser's reason and place, and stays
    // untouched.
    testing::write_file("notifications.toml", "not toml [");
    // With the reader's reason and its place, for the page to show.
    const std::string refusal = "Failed to load notification profiles: Failed to parse notifications.toml: Error "
                                "while parsing key-value pair: expected '=', saw 't' at line 1 column 5";
    // The braced list evaluates both calls in order before the loop compares them.
    for (auto result : {create_notification_profile(shared_, profile("a")), delete_notification_profile(shared_, "a")})
        EXPECT_EQ(result.error().message(), refusal);
    EXPECT_EQ(get_notification_profiles().error().message(), refusal);
    EXPECT_EQ(testing::read_file("notifications.toml"), "not toml [");

    std::filesystem::remove("notifications.toml");
    { auto dropped = std::move(receiver_); }
    // The save comes before the send, so a closed channel fails the call while the profile stays
    // saved.
    EXPECT_EQ(create_notification_profile(shared_, profile("a")).error().message(),
              "Failed to register profile with MQTT: channel closed");
    EXPECT_EQ(file().profiles.count("a"), 1u) << "the profile stays saved";
    // The delete fails on the channel too, after the profile was already removed from the file.
    EXPECT_EQ(delete_notification_profile(shared_, "a").error().message(),
              "Failed to unregister profile from MQTT: channel closed");
    EXPECT_TRUE(file().profiles.empty());
}

TEST_F(ProfilesTest, ADeletedOrRecreatedProfileIsNotOverwrittenByAnEarlierEdit) {
    ASSERT_TRUE(create_notification_profile(shared_, profile("door", "Door")));
    // A pending edit of door, then door's deletion before its debounce ends.
    update_notification_profile(runtime_, shared_, profile("door", "Edited"));
    ASSERT_TRUE(delete_notification_profile(shared_, "door"));
    // bell is edited before it exists, then created with another title.
    update_notification_profile(runtime_, shared_, profile("bell", "Edited"));
    ASSERT_TRUE(create_notification_profile(shared_, profile("bell", "Created")));
    int before = saves();
    // A full debounce later, neither stale edit was written.
    wait_for_timers(kProfileSaveDelay);
    EXPECT_EQ(saves(), before);
    EXPECT_EQ(file().profiles.count("door"), 0u);
    // The created title stands; the earlier edit did not replace it.
    EXPECT_EQ(file().profiles.at("bell").title, "Created");
}

TEST_F(ProfilesTest, ConcurrentChangesAreAllKept) {
    std::vector<std::thread> threads;
    // Six threads, five profiles each: 30 creates and 30 edits with a 20 ms debounce, all on one
    // file.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string name = "p" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_TRUE(create_notification_profile(shared_, profile(name)));
                update_notification_profile(runtime_, shared_, profile(name, "edited"), 20ms);
            }
        });
    for (auto& thread : threads)
        thread.join();
    // 60 saves: one per create and one per profile's debounced edit.
    ASSERT_TRUE(wait_for_saves(60));
    // Lets any edit timer still due run before the file is read.
    wait_for_timers(20ms);
    auto profiles = file().profiles;
    // All 30 creates survived the concurrent writes.
    ASSERT_EQ(profiles.size(), 30u);
    for (const auto& [name, p] : profiles)
        EXPECT_EQ(p.title, "edited") << name;
}

}  // namespace
}  // namespace odb::ha
