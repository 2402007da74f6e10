/*
 * Tests the pure helpers behind toast placement and page addresses. Positions are worked out in
 * logical pixels: the monitor's origin and size are divided by the scale, the taskbar height is
 * the monitor height minus the work-area height, and toasts sit 20 from the right and 10 above the
 * taskbar, with 12 between stacked toasts. to_physical turns the results into rounded device
 * pixels, and the address builders percent-encode each value.
 */
#include "ha/toast_layout.h"

#include <gtest/gtest.h>

namespace odb::ha {
namespace {

using platform::LogicalSize;
using platform::PhysicalRect;
using platform::PhysicalSize;

TEST(ToastLayoutTest, StackedToastsOnAFullHdMonitor) {
    struct Case {
        PhysicalRect monitor;
        double scale;
        PhysicalRect work_area;
        LogicalSize toast;
        std::size_t index;
        double x, y;
    };
    const PhysicalRect full_hd{{0, 0}, {1920, 1080}};
    // A 1032-high work area on a 1080 monitor leaves a 48-pixel bar, wherever it sits.
    const PhysicalRect bottom_bar{{0, 0}, {1920, 1032}};
    // For the first case, x = 1920 - 400 - 20 = 1500 and y = 1080 - 48 - 100 - 10 = 922. Each
    // higher index moves up by 100 + 12, giving 810 and then 698.
    for (const auto& c : std::vector<Case>{
             {full_hd, 1.0, bottom_bar, {400, 100}, 0, 1500, 922},
             {full_hd, 1.0, bottom_bar, {400, 100}, 1, 1500, 810},
             {full_hd, 1.0, bottom_bar, {400, 100}, 2, 1500, 698},
             {full_hd, 1.0, bottom_bar, {600, 100}, 0, 1300, 922},
             // 72 physical pixels at 1.5 are 48 logical ones.
             {full_hd, 1.5, {{0, 0}, {1920, 1008}}, {400, 100}, 0, 860, 562},
             // A bar at the top counts like one at the bottom.
             {full_hd, 1.0, {{0, 48}, {1920, 1032}}, {400, 100}, 0, 1500, 922},
             // Side panels leave the full height.
             {full_hd, 1.0, {{64, 0}, {1856, 1080}}, {400, 100}, 0, 1500, 970},
             {{{0, 0}, {2560, 1440}}, 1.25, {{0, 0}, {2560, 1400}}, {450.5, 100}, 1, 1577.5, 898},
             // A monitor away from the screen's origin (a primary on the right).
             {{{1920, 0}, {1920, 1080}}, 1.0, {{1920, 0}, {1920, 1032}}, {400, 100}, 0, 3420, 922},
             {{{2400, 300}, {2560, 1440}}, 1.25, {{2400, 300}, {2560, 1400}}, {450.5, 100}, 1, 3497.5, 1138},
         }) {
        // All cases share one loop, so the trace names the monitor, scale, index and width of a
        // failing case.
        SCOPED_TRACE(testing::Message() << c.monitor.size.width << "x" << c.monitor.size.height << "+"
                                        << c.monitor.position.x << "+" << c.monitor.position.y << "@" << c.scale
                                        << " i=" << c.index << " w=" << c.toast.width);
        // The physical bar height is turned into logical pixels before it is used. At 1.5, 72
        // becomes 48.
        double taskbar = taskbar_physical_height(c.monitor, c.work_area) / c.scale;
        // The monitor at (2400, 300) and scale 1.25 has a logical origin of (1920, 240). So the
        // 1577.5 and 898 of the same monitor at the origin become 3497.5 and 1138.
        auto at = toast_position(c.monitor, c.scale, taskbar, c.toast, uniform_stack_offset(c.index, c.toast.height));
        EXPECT_DOUBLE_EQ(at.x, c.x);
        EXPECT_DOUBLE_EQ(at.y, c.y);
    }
}

// Fitting n toasts takes n*100 + (n-1)*12 + 10 logical pixels of the work height divided by the
// scale. 1508 / 1.5 is about 1005.3, which is too short for nine. The count never falls below one,
// even with no work area.
TEST(ToastLayoutTest, AsManyToastsAsTheWorkAreaHolds) {
    struct Case {
        std::uint32_t work_height;
        double scale;
        std::size_t places;
    };
    // Nine toasts of 100 with eight gaps of 12 over the 10 of margin: 1006.
    for (const auto& c : std::vector<Case>{
             {1032, 1.0, 9}, {1006, 1.0, 9}, {1005, 1.0, 8}, {1509, 1.5, 9}, {1508, 1.5, 8}, {110, 1.0, 1},
             {40, 1.0, 1}, {0, 1.0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.work_height << "@" << c.scale);
        platform::Monitor monitor;
        monitor.size = {1920, 1600};
        monitor.scale_factor = c.scale;
        monitor.work_area = {{0, 0}, {1920, c.work_height}};
        EXPECT_EQ(toasts_that_fit(monitor), c.places);
    }
    EXPECT_EQ(toasts_that_fit(std::nullopt), 9u) << "as on a 1080-pixel screen";
}

TEST(ToastLayoutTest, TaskbarHeightFromMonitorAndWorkArea) {
    PhysicalRect monitor{{1920, 0}, {1920, 1080}};  // a second monitor: its own origin
    // Only the height difference counts: 1080 - 1040 = 40, and with bars at both edges 1080 - 1010
    // = 70. A work area that is narrower but keeps the full height gives 0.
    EXPECT_EQ(taskbar_physical_height(monitor, {{1920, 0}, {1920, 1040}}), 40);
    EXPECT_EQ(taskbar_physical_height(monitor, {{1920, 30}, {1920, 1050}}), 30);
    EXPECT_EQ(taskbar_physical_height(monitor, {{1920, 30}, {1920, 1010}}), 70) << "bars at the top and bottom";
    EXPECT_EQ(taskbar_physical_height(monitor, {{1980, 0}, {1860, 1080}}), 0) << "a side panel";
    EXPECT_EQ(taskbar_physical_height(monitor, monitor), 0);
}

TEST(ToastLayoutTest, RestackSizesFallBackWhenTheWindowCannotBeRead) {
    // A size that was read is divided by the scale: 600 / 1.5 = 400. Without one, 400 by 100 is
    // used at any scale.
    auto read = restack_size(PhysicalSize{600, 150}, 1.5);
    EXPECT_DOUBLE_EQ(read.width, 400);
    EXPECT_DOUBLE_EQ(read.height, 100);
    auto unread = restack_size(std::nullopt, 2.0);
    EXPECT_DOUBLE_EQ(unread.width, 400);
    EXPECT_DOUBLE_EQ(unread.height, 100);
    // The next slot of a restack starts 12 above the toast below.
    auto lower = toast_position({{0, 0}, {1920, 1080}}, 1.0, 48, {400, 100}, 0);
    auto upper = toast_position({{0, 0}, {1920, 1080}}, 1.0, 48, {400, 80}, 100 + 12);
    // With a 48 bar, lower.y = 922 and upper.y = 1080 - 48 - 80 - 10 - 112 = 830. That leaves 922
    // - 910 = 12 between them.
    EXPECT_DOUBLE_EQ(lower.y - (upper.y + 80), 12);
}

TEST(ToastLayoutTest, LogicalValuesBecomePhysicalOnlyAtTheEnd) {
    EXPECT_EQ(to_physical(platform::LogicalPosition{860, 562}, 1.5), (platform::PhysicalPosition{1290, 843}));
    // 1577.5 * 1.25 = 1971.875 and 1014.2 * 1.25 = 1267.75 both round to the nearest pixel. In the
    // case below, -10.4 goes to -10 and 5.5 to 6.
    EXPECT_EQ(to_physical(platform::LogicalPosition{1577.5, 1014.2}, 1.25), (platform::PhysicalPosition{1972, 1268}));
    EXPECT_EQ(to_physical(LogicalSize{400, 100}, 1.5), (PhysicalSize{600, 150}));
    EXPECT_EQ(to_physical(platform::LogicalPosition{-10.4, 5.5}, 1.0), (platform::PhysicalPosition{-10, 6}));
}

// Only letters, digits and "-._~" stay as they are. Every other byte is percent-encoded, so é
// becomes its two UTF-8 bytes. A missing image falls back to the icon path unencoded, while an
// empty one stays empty.
TEST(ToastLayoutTest, PageAddressesEncodeTheirValues) {
    struct Case {
        std::string address;
        std::string expected;
    };
    for (const auto& [address, expected] : std::vector<Case>{
             {toast_page_address("Door & Window", "Opened", std::nullopt),
              "/toast?title=Door%20%26%20Window&message=Opened&image=icons/128x128.png"},
             {toast_page_address("Café", "a-b.c_d~e", std::string("/home/me/pics/bell 1.png")),
              "/toast?title=Caf%C3%A9&message=a-b.c_d~e&image=%2Fhome%2Fme%2Fpics%2Fbell%201.png"},
             {toast_page_address("", "", std::string("")), "/toast?title=&message=&image="},
             {toast_page_address("100%", "#1?x=y", std::nullopt),
              "/toast?title=100%25&message=%231%3Fx%3Dy&image=icons/128x128.png"},
             // An action with "&" or "#" reaches the countdown page whole.
             {countdown_page_address("shutdown", 10), "/countdown?action=shutdown&duration=10"},
             {countdown_page_address("a&duration=0#x", 0), "/countdown?action=a%26duration%3D0%23x&duration=0"},
             {countdown_page_address("lock", 4294967295u), "/countdown?action=lock&duration=4294967295"},
         })
        EXPECT_EQ(address, expected);
}

}  // namespace
}  // namespace odb::ha
