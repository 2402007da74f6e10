/*
 * Formats a system_clock time as UTC date-time text, with a fraction only when there are
 * sub-second nanoseconds.
 */
#include "ha/timestamp.h"

#include <fmt/format.h>

namespace odb::ha {

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto nanoseconds = time_point_cast<std::chrono::nanoseconds>(time);
    // floor rounds toward the past, so a time before 1970 falls in the previous day and the time
    // of day stays non-negative.
    auto day = floor<days>(nanoseconds);
    year_month_day date(day);
    hh_mm_ss clock(floor<std::chrono::nanoseconds>(nanoseconds - day));
    auto fraction = clock.subseconds().count();
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    if (fraction != 0) {
        // For example, a fraction of 500000000 ns divides by 1000000 and gives ".500", while
        // 123456000 ns gives ".123456".
        if (fraction % 1'000'000 == 0)
            text += fmt::format(".{:03}", fraction / 1'000'000);
        else if (fraction % 1'000 == 0)
            text += fmt::format(".{:06}", fraction / 1'000);
        else
            text += fmt::format(".{:09}", fraction);
    }
    return text + "+00:00";
}

}  // namespace odb::ha
