/*
 * Tests the local HttpServer through the http_request client. A route maps a path to a fixed
 * HttpReply or to a handler called with the request, and the server records every request it sees.
 * A reply can end its body by length, by closing the connection or in chunks. In HTTPS mode the
 * server makes its own certificate, which a client must be given to connect.
 */
#include "support/http_server.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.h"

namespace odb::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127; lowered heads let
    // header checks ignore case.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(HttpServerTest, AnswersARouteWithItsStatusHeadersAndBodyAndRecordsTheRequest) {
    HttpServer server;
    // When the start fails, the error text says why.
    ASSERT_TRUE(server.started()) << server.error();
    HttpReply reply = HttpReply::text("gone", "text/plain");
    reply.status = 410;
    reply.reason = "Gone For Good";
    reply.headers.emplace_back("X-Extra", "1");
    server.route("/thing", reply);

    // The query stays in the recorded target but path drops it, and the extra header is later
    // found under its lowercase name.
    auto response = http_request("POST", server.url("/thing?q=1"), "payload", {"Accept: application/octet-stream"});
    EXPECT_EQ(response.status, 410) << response.error;
    EXPECT_EQ(response.body, "gone");
    EXPECT_THAT(response.head, HasSubstr("HTTP/1.1 410 Gone For Good\r\n"));
    EXPECT_THAT(response.head, HasSubstr("X-Extra: 1\r\n"));
    // The length is that of the body gone, 4 bytes.
    EXPECT_THAT(response.head, HasSubstr("Content-Length: 4\r\n"));

    auto unrouted = http_request("GET", server.url("/other"));
    // A path with no route gets 404.
    EXPECT_EQ(unrouted.status, 404);
    EXPECT_THAT(unrouted.head, HasSubstr("404 Not Found"));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/thing?q=1");
    EXPECT_EQ(requests[0].path, "/thing");
    EXPECT_EQ(requests[0].body, "payload");
    EXPECT_EQ(requests[0].header("accept"), "application/octet-stream");
    EXPECT_EQ(server.request_count("/other"), 1u);

    // A handler sees the request; a later route replaces an earlier one.
    server.route("/thing", [](const HttpRequestSeen& request) { return HttpReply::text("saw " + request.target); });
    EXPECT_EQ(http_request("GET", server.url("/thing?x")).body, "saw /thing?x");
}

// Every way of ending a body, over both schemes: the client gets it whole.
TEST(HttpServerTest, ServesEachBodyFramingOverHttpAndHttps) {
    std::string body(100000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 % 251);
    struct Case {
        BodyFraming framing;
        std::size_t piece_size;
        const char* length_header;  // expected in the head, or null when absent
        bool chunked;
    };
    // With neither a length header nor chunked encoding, only closing the connection can end the
    // close-framed body.
    const Case cases[] = {
        {BodyFraming::content_length, 0, "content-length: 100000", false},
        {BodyFraming::content_length, 16384, "content-length: 100000", false},
        {BodyFraming::close, 16384, nullptr, false},
        {BodyFraming::chunked, 10000, nullptr, true},
    };
    for (auto scheme : {HttpServer::Scheme::http, HttpServer::Scheme::https}) {
        HttpServer server(scheme);
        ASSERT_TRUE(server.started()) << server.error();
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "scheme " << static_cast<int>(scheme) << ", framing "
                                              << static_cast<int>(c.framing) << ", pieces " << c.piece_size);
            HttpReply reply;
            reply.body = body;
            reply.framing = c.framing;
            reply.piece_size = c.piece_size;
            server.route("/package", reply);
            // The server's own certificate is passed so an HTTPS request can verify it.
            auto response = http_request("GET", server.url("/package"), {}, {}, server.certificate_file());
            EXPECT_EQ(response.status, 200) << response.error;
            // Compared with == so that a failure prints the size rather than 100000 bytes.
            EXPECT_TRUE(response.body == body) << response.body.size();
            std::string head = lower(response.head);
            if (c.length_header)
                EXPECT_THAT(head, HasSubstr(c.length_header));
            else
                EXPECT_THAT(head, Not(HasSubstr("content-length")));
            // The chunked header must appear in the chunked case and in no other.
            EXPECT_EQ(head.find("transfer-encoding: chunked") != std::string::npos, c.chunked);
        }
    }
}

TEST(HttpServerTest, HttpsIsTrustedOnlyThroughItsOwnCertificate) {
    HttpServer server(HttpServer::Scheme::https);
    ASSERT_TRUE(server.started()) << server.error();
    server.route("/", HttpReply::text("secure"));
    ASSERT_TRUE(std::filesystem::exists(server.certificate_file()));
    EXPECT_EQ(server.url("/"), "https://127.0.0.1:" + std::to_string(server.port()) + "/");

    EXPECT_EQ(http_request("GET", server.url("/"), {}, {}, server.certificate_file()).body, "secure");
    // The system's trust store has never seen this certificate.
    auto untrusted = http_request("GET", server.url("/"));
    // Status 0 with an error text means no response was received at all.
    EXPECT_EQ(untrusted.status, 0);
    EXPECT_FALSE(untrusted.error.empty());
}

TEST(HttpServerTest, ANoContentReplyCarriesNoLength) {
    HttpServer server;
    ASSERT_TRUE(server.started()) << server.error();
    HttpReply reply;
    reply.status = 204;
    server.route("/empty", reply);
    auto response = http_request("GET", server.url("/empty"));
    EXPECT_EQ(response.status, 204);
    // A 204 reply has no body, and its head must carry no length.
    EXPECT_THAT(lower(response.head), Not(HasSubstr("content-length")));
    // The server must also have recorded the request.
    EXPECT_TRUE(server.wait_for_requests("/empty", 1));
}

}  // namespace
}  // namespace odb::testing
