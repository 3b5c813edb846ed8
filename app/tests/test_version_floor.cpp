// The version floor against a loopback server: no test reaches any other host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "version_floor.hpp"

namespace qm::app {
namespace {

// A one-thread HTTP server on 127.0.0.1 whose answer the test chooses per request path.
class LoopbackServer {
public:
    using Handler = std::function<void(int fd, const std::string& path)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts only after listener_ and port_ are set, because serve() reads
        // listener_ from the new thread and url() reads port_ from the test thread.
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set before the join. serve() polls with a 50 ms time-out, so it sees the flag
    // within about 50 ms once any handler in progress has returned. The listener is closed only
    // after the join, so serve() never polls a closed descriptor.
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The count goes up for every accepted connection, including one whose head never fully
    // arrived. Tests compare it before and after a check to count the client's requests.
    int requests() const { return requests_; }
    // user_agent_ is written on the server thread, so it is read under the same mutex_.
    std::string user_agent() {
        std::lock_guard lock(mutex_);
        return user_agent_;
    }

    // The head holds the status code, a fixed reason word, the body's length, "Connection: close",
    // then `extra`. Each line in `extra` must end in CRLF, for example "Location: /manifest\r\n".
    // The final lone CRLF ends the head.
    static void respond(int fd, int status, const std::string& body, const std::string& extra = "") {
        const std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n";
        send_all(fd, head + body);
    }
    // send may write only part of the text, so it loops from the offset already sent. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of SIGPIPE. Any error or zero return ends
    // the reply silently.
    static void send_all(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    // Connections are served one at a time: accept, read the head, record it, call the handler,
    // close. A handler that sleeps therefore delays every later connection.
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms wait lets the loop recheck stop_ instead of blocking in accept for good.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buffer[4096];
            // Only the head, up to the blank line, is read; a request body is left unread. Each
            // wait is capped at 2 s, and a close or an error also ends the loop. A partial head
            // still reaches the handler.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            ++requests_;
            // The value runs from just past "User-Agent: " (12 characters) to the next CRLF. For
            // example, "User-Agent: X\r\n" gives "X".
            const auto agent = request.find("User-Agent: ");
            if (agent != std::string::npos) {
                std::lock_guard lock(mutex_);
                user_agent_ = request.substr(agent + 12, request.find("\r\n", agent) - agent - 12);
            }
            // The path is the text between the first two spaces of the request line, so "GET /hop
            // HTTP/1.1" gives "/hop".
            const auto space = request.find(' ');
            const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
            // The handler writes its whole reply on fd; the server closes fd once the handler
            // returns.
            handler_(fd, path);
            ::close(fd);
        }
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    // These two are atomic because the test thread and the server thread both use them.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::string user_agent_;
};

// Sets the manifest URL variable, overwriting any value, for the object's lifetime. On destruction
// it unsets the variable rather than restoring an earlier value.
class EnvOverride {
public:
    explicit EnvOverride(const std::string& value) { ::setenv("QUILLMARK_FLOOR_MANIFEST_URL", value.c_str(), 1); }
    ~EnvOverride() { ::unsetenv("QUILLMARK_FLOOR_MANIFEST_URL"); }
};

// Places a raw JSON value as "minimum_supported" under the products entry. For example,
// manifest("\"1.0.19\"") yields {"products": {"quillmark": {"minimum_supported": "1.0.19"}}}.
std::string manifest(const std::string& minimum_json) {
    return R"({"products": {"quillmark": {"minimum_supported": )" + minimum_json + "}}}";
}

TEST(VersionOrderTest, Table) {
    struct Case { const char* running; const char* minimum; std::optional<VersionOrder> order; } cases[] = {
        {"1.0.18", "1.0.19", VersionOrder::Older},      {"1.0.18", "1.1", VersionOrder::Older},
        {"1.0.18", "1.0.18", VersionOrder::NotOlder},   {"1.0.18", "1.0.18.0", VersionOrder::NotOlder},
        {"1.0.18", "1.0.9", VersionOrder::NotOlder},    {"1.0.18", "0.9", VersionOrder::NotOlder},
        {"1.0.18", " 1.1 ", VersionOrder::Older},       {"1.0.18", "01.0.19", VersionOrder::Older},
        {"1.0.18", "+1.+0.+19", VersionOrder::Older},   {"1.0.18", "\xE3\x80\x80" "1.1", VersionOrder::Older},
        {"1.0.18", "1.1-rc1", std::nullopt},            {"1.0.18", "", std::nullopt},
        {"1.0.18", "1..2", std::nullopt},               {"1.0.18", "1.0.", std::nullopt},
        {"1.0.18", "++1", std::nullopt},                {"1.0.18", "18446744073709551616", std::nullopt},
        {"1.0.18", "18446744073709551615", VersionOrder::Older},
    };
    // The minimum is streamed after a failure so that the failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(is_version_older(c.running, c.minimum), c.order) << c.minimum;
}

// The expected results are these. Only a string value counts. A key or object that is missing
// gives no minimum. Any other member beside the product's entry under products gives no minimum. A
// repeated product key yields the later value. A repeated "products", or a repeated minimum in the
// same object, gives no minimum. Repeated keys in unrelated objects do not matter. Trailing
// whitespace is allowed, but trailing text is not.
TEST(ManifestTest, Shapes) {
    struct Case { std::string body; std::optional<std::string> minimum; } cases[] = {
        {manifest("\"1.0.19\""), "1.0.19"},
        {manifest("\" 1.1 \""), " 1.1 "},
        {manifest("null"), std::nullopt},
        {manifest("1.2"), std::nullopt},
        {R"({"products": {"quillmark": {}}})", std::nullopt},
        {R"({"products": {}})", std::nullopt},
        {R"({"other": 1})", std::nullopt},
        {R"({"x": 1, "products": {"quillmark": {"minimum_supported": "2", "note": [1]}}})", "2"},
        {R"({"products": {"quillmark": {"minimum_supported": "2"}, "other": 3}})", std::nullopt},
        {R"({"products": {"quillmark": {"minimum_supported": "2"}, "other": {"minimum_supported": 3}}})", std::nullopt},
        {R"({"products": {"quillmark": {"minimum_supported": "1"}, "quillmark": {"minimum_supported": "2"}}})", "2"},
        {R"({"products": {}, "products": {"quillmark": {"minimum_supported": "2"}}})", std::nullopt},
        {R"({"products": {"quillmark": {"minimum_supported": "2", "minimum_supported": "3"}}})", std::nullopt},
        {R"({"x": {"y": {"minimum_supported": 1, "minimum_supported": 2}}, "products": {"quillmark": {"minimum_supported": "2"}}})", "2"},
        {manifest("\"2\"") + " \n", "2"},
        {manifest("\"2\"") + " x", std::nullopt},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest_minimum(c.body), c.minimum) << c.body;
}

// status and body are captured by reference, so the test changes the answer between checks. The
// handler reads them only while a check is waiting on it.
TEST(VersionFloorTest, AnswersFromTheServer) {
    std::string body;
    int status = 200;
    LoopbackServer server([&](int fd, const std::string&) { LoopbackServer::respond(fd, status, body); });
    EnvOverride env(server.url("/downloads/versions.json"));

    body = manifest("\"1.0.19\"");
    const auto refusal = check_version_floor("1.0.18");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, (FloorRefusal{"1.0.18", "1.0.19"}));
    // The request must carry a fixed User-Agent value.
    EXPECT_EQ(server.user_agent(), "Quillmark");
    EXPECT_TRUE(refusal_text(*refusal).starts_with(
        "This copy of Quillmark is version 1.0.18, and versions before 1.0.19 had a problem that could overwrite "
        "files you already had in the folder you were saving to. Rather than risk your files, this copy won't save "
        "exports.\n\n"));
    EXPECT_TRUE(refusal_text(*refusal).ends_with(":\nhttps://downloads.example.com/get/quillmark"));

    // A minimum equal to the running version gives no refusal.
    body = manifest("\"1.0.18\"");
    EXPECT_FALSE(check_version_floor("1.0.18").has_value());
    // Any status other than 200 counts as no answer, even with a body that demands version 9. A
    // 302 here carries no Location header.
    for (const int code : {404, 500, 302}) {
        status = code;
        body = manifest("\"9\"");
        EXPECT_FALSE(check_version_floor("1.0.18").has_value()) << code;
    }
}

// A relative Location is followed to the manifest, which then refuses 1.0.18. A redirect to a file
// URL gives no refusal. A redirect that points back to itself ends without a refusal.
TEST(VersionFloorTest, FollowsRedirectsToHttpOnly) {
    LoopbackServer server([](int fd, const std::string& path) {
        if (path == "/hop") {
            LoopbackServer::respond(fd, 302, "", "Location: /manifest\r\n");
        } else if (path == "/to-file") {
            LoopbackServer::respond(fd, 302, "", "Location: file:///etc/passwd\r\n");
        } else if (path == "/loop") {
            LoopbackServer::respond(fd, 302, "", "Location: /loop\r\n");
        } else {
            LoopbackServer::respond(fd, 200, manifest("\"2.0\""));
        }
    });
    {
        EnvOverride env(server.url("/hop"));
        EXPECT_TRUE(check_version_floor("1.0.18").has_value());
    }
    {
        EnvOverride env(server.url("/to-file"));
        EXPECT_FALSE(check_version_floor("1.0.18").has_value());
    }
    {
        const int before = server.requests();
        EnvOverride env(server.url("/loop"));
        EXPECT_FALSE(check_version_floor("1.0.18").has_value());
        // 11 is one request plus ten followed redirects, so the client stops following after ten.
        EXPECT_EQ(server.requests() - before, 11);  // the first request and ten redirects
    }
}

TEST(VersionFloorTest, OversizedBodyCountsAsNoAnswer) {
    // A string of 1 MiB of 'x' comes ahead of a manifest that demands version 9. substr(1) drops
    // the manifest's opening brace so that its members join the padding object. No refusal means a
    // body this large is dropped, not parsed.
    const std::string padded = R"({"pad": ")" + std::string(1 << 20, 'x') + R"(", )" + manifest("\"9\"").substr(1);
    LoopbackServer server([&](int fd, const std::string&) { LoopbackServer::respond(fd, 200, padded); });
    EnvOverride env(server.url("/m"));
    EXPECT_FALSE(check_version_floor("1.0.18").has_value());
}

// The values are empty text, a non-URL, an ftp URL, a file URL, and host:port with no scheme. A
// request count of zero at the end shows none of them reached the server.
TEST(VersionFloorTest, OverridesThatAreNoAddressMakeNoRequest) {
    LoopbackServer server([](int fd, const std::string&) { LoopbackServer::respond(fd, 200, manifest("\"9\"")); });
    const std::string values[] = {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd",
                                  "127.0.0.1:" + server.url("").substr(17)};
    for (const std::string& value : values) {
        EnvOverride env(value);
        // The override is returned exactly as set, even when it is unusable; refusing it is left
        // to the check.
        EXPECT_EQ(floor_manifest_url(), value);
        EXPECT_FALSE(check_version_floor("1.0.18").has_value()) << value;
    }
    EXPECT_EQ(server.requests(), 0);
}

// Each connection is held for up to 80 × 100 ms = 8 s. "/silent" sends nothing. "/stall" sends a
// head that promises 100 bytes, then only part of the body.
TEST(VersionFloorTest, SilentOrStallingServerIsNotBlockingAfterTheTimeOut) {
    std::atomic<bool> release{false};
    LoopbackServer server([&](int fd, const std::string& path) {
        if (path == "/stall") {
            LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"products\":");
        }
        // The loop also stops once release is set, so the destructor's join is not held for the
        // full 8 s.
        for (int i = 0; i < 80 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    for (const char* path : {"/silent", "/stall"}) {
        EnvOverride env(server.url(path));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(check_version_floor("1.0.18").has_value()) << path;
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // At least 4.5 s shows the client waited out its time-out instead of giving up at once.
        EXPECT_GE(seconds, 4.5) << path;  // the time-out, not an early give-up
    }
    // This lets the handler still holding the last connection return, so the server's destructor
    // can join.
    release = true;
}

}  // namespace
}  // namespace qm::app
