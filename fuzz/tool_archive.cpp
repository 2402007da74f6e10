// Downloaded tool archives (zip and tar in every compression the reader
// takes): whatever the bytes, the wanted entry is opened at most once and
// written only after it was opened.

#include "fuzz_check.h"
#include "vcam/tools/tool_archive.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int opened = 0;
    std::size_t written = 0;
    vcam::EntryWriter writer{
        [&opened]() -> Result<void> {
            ++opened;
            return {};
        },
        [&opened, &written](std::string_view piece) -> Result<void> {
            if (opened != 1)
                fuzz::check_failed("a write before the entry was opened");
            written += piece.size();
            return {};
        }};
    auto extracted = vcam::extract_archive_entry(fuzz::text_of(data, size), "/ffmpeg", writer);
    if (opened > 1)
        fuzz::check_failed("the entry opened twice");
    if (extracted && opened != 1)
        fuzz::check_failed("success without the entry");
    return 0;
}
