#pragma once

// Texts with addresses in them, each with how it reads with its logins
// masked and the passwords that no masked form may hold: for the masking
// itself and for every place that shows such a text (the log, the Logs
// page, the replies).

#include <string>
#include <vector>

namespace odb::testing {

struct AddressLogin {
    std::string text;
    std::string masked;
    std::vector<std::string> passwords;
};

inline const std::vector<AddressLogin>& address_logins() {
    static const std::vector<AddressLogin> cases = {
        // Passwords as typed: "#", "?", "/" and "@" in them.
        {"rtsp://admin:Pa#ss@192.168.1.5:554/stream1", "rtsp://***@192.168.1.5:554/stream1", {"Pa#ss"}},
        {"ftp://admin:Pa?ss@cam.local/s", "ftp://***@cam.local/s", {"Pa?ss"}},
        {"ftp://admin:Pa/ss@cam.local/s", "ftp://***@cam.local/s", {"Pa/ss"}},
        {"rtsp://admin:P@ss#1@cam/live?user=x", "rtsp://***@cam/live?user=x", {"P@ss#1"}},
        {"rtsp://a:b@c@host", "rtsp://***@host", {"b@c"}},
        {"rtsp://admin@cam/live?user=x@y", "rtsp://***@y", {}},
        {"ffmpeg:rtsp://u:Pw1#input=http://v:Pw2@i", "ffmpeg:rtsp://***@i", {"Pw1", "Pw2"}},
        {"rtsp://admin:secret@192.0.2.7:554/live", "rtsp://***@192.0.2.7:554/live", {"secret"}},
        {"RTSP://Admin:Up#Case@CAM.LOCAL/Live", "RTSP://***@CAM.LOCAL/Live", {"Up#Case"}},
        // IPv6 hosts, with and without a login.
        {"rtsp://admin:v6?pw@[fe80::1%25eth0]:554/live", "rtsp://***@[fe80::1%25eth0]:554/live", {"v6?pw"}},
        {"rtsp://[2001:db8::7]:554/live", "rtsp://[2001:db8::7]:554/live", {}},
        // An address ends at white space or a quote: text after it stays.
        {"exec:ffmpeg -i rtsp://u:Pw3@h/x -f rtsp {output}", "exec:ffmpeg -i rtsp://***@h/x -f rtsp {output}", {"Pw3"}},
        {"Connecting rtsp://cam.local:554 failed; the help desk is help@example.org/contact",
         "Connecting rtsp://cam.local:554 failed; the help desk is help@example.org/contact", {}},
        {"Opening 'rtsp://cam/live' for help@example.org", "Opening 'rtsp://cam/live' for help@example.org", {}},
        {R"(Some("rtsp://u:Pw4/x@h/x"), ask a@b)", R"(Some("rtsp://***@h/x"), ask a@b)", {"Pw4"}},
        {"rtsp://cam/live", "rtsp://cam/live", {}},
        {"", "", {}},
        {"no address at all", "no address at all", {}},
        // Percent-encoded once (any case), twice and half, inside a query.
        {"/stream?url=rtsp%3A%2F%2Fadmin%3AS%23mmer%40cam%2Flive", "/stream?url=rtsp%3A%2F%2F***%40cam%2Flive",
         {"S%23mmer"}},
        {"orvanta://app/stream?url=rtsp%3A%2F%2Fadmin%3Ahunter2%40192.0.2.7%2Flive",
         "orvanta://app/stream?url=rtsp%3A%2F%2F***%40192.0.2.7%2Flive", {"hunter2"}},
        {"/stream?url=rtsp%3a%2f%2fadmin%3aPw5%2f%3f%40cam&x=1", "/stream?url=rtsp%3a%2f%2f***%40cam&x=1", {"Pw5"}},
        {"/stream?url=rtsp%3A%2F%2Fcam%2Flive&by=help@example.org", "/stream?url=rtsp%3A%2F%2Fcam%2Flive&by=help@example.org",
         {}},
        {"http://h/a?next=rtsp%253A%252F%252Fu%253APw6%2523%2540cam%252Fx",
         "http://h/a?next=rtsp%253A%252F%252F***%2540cam%252Fx", {"Pw6"}},
        {"rtsp%3A//user:Pw7#x@cam/live", "rtsp%3A//***@cam/live", {"Pw7"}},
        {"rtsp%3A%2F%2Fuser:Pw8@cam", "rtsp%3A%2F%2F***@cam", {"Pw8"}},
        {"http://h/?u=rtsp://u:Pw9@cam/x&v=rtsp%3A%2F%2Fcam%2Fy%40z", "http://***@cam/x&v=rtsp%3A%2F%2F***%40z", {"Pw9"}},
        // JSON-escaped.
        {R"({"url":"rtsp:\/\/user:Pw10#@cam\/live"})", R"({"url":"rtsp:\/\/***@cam\/live"})", {"Pw10"}},
    };
    return cases;
}

}  // namespace odb::testing
