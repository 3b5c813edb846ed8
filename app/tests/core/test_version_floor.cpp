// The version floor against a loopback server: no test reaches any other host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "core/version_floor.hpp"
#include "support/loopback_server.hpp"
#include "support/private_namespaces.hpp"
#include "support/test_support.hpp"

namespace qm::app {
namespace {

using test::LoopbackServer;

// Tests the minimum-version check. Version comparison and manifest reading are checked on fixed
// tables. check_version_floor is then run against a LoopbackServer whose URL reaches it through
// QUILLMARK_FLOOR_MANIFEST_URL, set for a scope by EnvOverride. Each server handler chooses
// status, body and headers per path, so each test stages one kind of answer: a higher minimum, an
// error status, redirects, an oversized or stalled body, or a value that causes no request at all.
// A FloorRefusal appears when the manifest names a newer minimum; every failed or unreadable
// answer in these tests yields none. The last test times a name lookup that never returns, inside
// a forked child with network and mount namespaces of its own.
class EnvOverride {
public:
    // Overwrites any value already set (third argument 1). The destructor unsets the variable
    // rather than restoring an earlier value, so the overrides must not be nested.
    explicit EnvOverride(const std::string& value) {
        ::setenv("QUILLMARK_FLOOR_MANIFEST_URL", value.c_str(), 1);
    }
    ~EnvOverride() { ::unsetenv("QUILLMARK_FLOOR_MANIFEST_URL"); }
};

// minimum_json is inserted as raw JSON, so a string minimum must bring its own quotes, while null
// or a number can be passed bare.
std::string manifest(const std::string& minimum_json) {
    return R"({"products": {"quillmark": {"minimum_supported": )" + minimum_json + "}}}";
}

TEST(VersionOrder, Table) {
    struct Case {
        const char* running;
        const char* minimum;
        std::optional<VersionOrder> order;
    } cases[] = {
        {"1.0.18", "1.0.19", VersionOrder::Older},
        {"1.0.18", "1.1", VersionOrder::Older},
        {"1.0.18", "1.0.18", VersionOrder::NotOlder},
        {"1.0.18", "1.0.18.0", VersionOrder::NotOlder},
        {"1.0.18", "1.0.9", VersionOrder::NotOlder},
        {"1.0.18", "0.9", VersionOrder::NotOlder},
        {"1.0.18", " 1.1 ", VersionOrder::Older},
        {"1.0.18", "01.0.19", VersionOrder::Older},
        {"1.0.18", "+1.+0.+19", VersionOrder::Older},
        {"1.0.18",
         "\xE3\x80\x80"
         "1.1",
         VersionOrder::Older},
        {"1.0.18", "1.1-rc1", std::nullopt},
        {"1.0.18", "", std::nullopt},
        {"1.0.18", "1..2", std::nullopt},
        {"1.0.18", "1.0.", std::nullopt},
        {"1.0.18", "++1", std::nullopt},
        {"1.0.18", "18446744073709551616", std::nullopt},
        {"1.0.18", "18446744073709551615", VersionOrder::Older},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_version_older(c.running, c.minimum), c.order) << c.minimum;
}

TEST(Manifest, Shapes) {
    struct Case {
        std::string body;
        std::optional<std::string> minimum;
    } cases[] = {
        {manifest("\"1.0.19\""), "1.0.19"},
        {manifest("\" 1.1 \""), " 1.1 "},
        {manifest("null"), std::nullopt},
        {manifest("1.2"), std::nullopt},
        {R"({"products": {"quillmark": {}}})", std::nullopt},
        {R"({"products": {}})", std::nullopt},
        {R"({"other": 1})", std::nullopt},
        {R"({"x": 1, "products": {"quillmark": {"minimum_supported": "2", "note": [1]}}})", "2"},
        {R"({"products": {"quillmark": {"minimum_supported": "2"}, "other": 3}})", std::nullopt},
        {R"({"products": {"quillmark": {"minimum_supported": "2"}, "other": {"minimum_supported": 3}}})",
         std::nullopt},
        {R"({"products": {"quillmark": {"minimum_supported": "1"}, "quillmark": {"minimum_supported": "2"}}})",
         "2"},
        {R"({"products": {}, "products": {"quillmark": {"minimum_supported": "2"}}})",
         std::nullopt},
        {R"({"products": {"quillmark": {"minimum_supported": "2", "minimum_supported": "3"}}})",
         std::nullopt},
        {R"({"x": {"y": {"minimum_supported": 1, "minimum_supported": 2}}, "products": {"quillmark": {"minimum_supported": "2"}}})",
         "2"},
        {manifest("\"2\"") + " \n", "2"},
        {manifest("\"2\"") + " x", std::nullopt},
        // Every doubt counts as unreadable: bytes after a NUL, a byte-order mark, a member of
        // "products" that is no object or a minimum that is no text, hidden by a repeated key.
        {manifest("\"2\"") + std::string("\0 x", 3), std::nullopt},
        {manifest("\"2\"") + std::string(1, '\0'), std::nullopt},
        {std::string(R"({"products": {"quillmark": {"minimum_supported": "2"}})") +
             std::string(1, '\0') + "}",
         std::nullopt},
        {"\xEF\xBB\xBF" + manifest("\"2\""), std::nullopt},
        {R"({"products": {"quillmark": 5, "quillmark": {"minimum_supported": "2"}}})",
         std::nullopt},
        {R"({"products": {"quillmark": [], "quillmark": {"minimum_supported": "2"}}})",
         std::nullopt},
        {R"({"products": {"quillmark": {"minimum_supported": 5}, "quillmark": {"minimum_supported": "2"}}})",
         std::nullopt},
        {R"({"products": {"quillmark": {"minimum_supported": {}}, "quillmark": {"minimum_supported": "2"}}})",
         std::nullopt},
        {R"({"products": {"quillmark": {"minimum_supported": null}, "quillmark": {"minimum_supported": "2"}}})",
         "2"},
        {R"({"products": {"quillmark": {"minimum_supported": "2", "x": [{"minimum_supported": 1}]}}})",
         "2"},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
    };
    // The minimum is returned as written, spaces included, or nullopt. Per the table, a non-string
    // minimum, another member beside quillmark in products, a repeated products or a repeated
    // minimum_supported key gives nullopt. Trailing text after whitespace, a NUL or a leading mark
    // does the same. A repeated quillmark object takes the last one, but only when the earlier
    // ones are objects whose minimum is text or null. Repeats in unrelated parts of the document
    // do not matter.
    for (const auto& c : cases) EXPECT_EQ(manifest_minimum(c.body), c.minimum) << c.body;
}

TEST(VersionFloor, AnswersFromTheServer) {
    std::string body;
    int status = 200;
    LoopbackServer server(
        [&](int fd, const std::string&) { LoopbackServer::respond(fd, status, body); });
    // The server's handler ignores the path, so only the status and body set below decide each
    // answer.
    EnvOverride env(server.url("/downloads/versions.json"));

    body = manifest("\"1.0.19\"");
    // Running 1.0.18 against minimum 1.0.19 gives a refusal that carries both versions, and its
    // text is built from them.
    const auto refusal = check_version_floor("1.0.18");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, (FloorRefusal{"1.0.18", "1.0.19"}));
    // The server records the last User-Agent header it received, so this checks the header sent by
    // the request just made.
    EXPECT_EQ(server.user_agent(), "Quillmark");
    EXPECT_TRUE(
        refusal_text(*refusal).starts_with("This copy of Quillmark is version 1.0.18, and "
                                           "versions before 1.0.19 had a problem that could "
                                           "overwrite files you already had in the folder you "
                                           "were saving to. Rather than risk your files, this "
                                           "copy won't save exports.\n\n"));
    EXPECT_TRUE(refusal_text(*refusal).ends_with(":\nhttps://downloads.example.com/get/quillmark"));

    body = manifest("\"1.0.18\"");
    EXPECT_FALSE(check_version_floor("1.0.18").has_value());
    // Non-200 answers are no answer even though the body names minimum 9; the 302 here carries no
    // Location header.
    for (const int code : {404, 500, 302}) {
        status = code;
        body = manifest("\"9\"");
        EXPECT_FALSE(check_version_floor("1.0.18").has_value()) << code;
    }
}

TEST(VersionFloor, FollowsRedirectsToHttpOnly) {
    LoopbackServer server([](int fd, const std::string& path) {
        if (path == "/hop") {
            // A relative Location is resolved against the same server and followed to the
            // manifest, which names 2.0, so a refusal results.
            LoopbackServer::respond(fd, 302, "", "Location: /manifest\r\n");
        } else if (path == "/to-file") {
            // A redirect to a non-HTTP scheme is not followed, and the check gives no refusal.
            LoopbackServer::respond(fd, 302, "", "Location: file:///etc/passwd\r\n");
        } else if (path == "/loop") {
            // Redirects to itself without end, so the count of requests shows where the check
            // stops.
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
        EXPECT_EQ(server.requests() - before, 11);  // the first request and ten redirects
    }
}

TEST(VersionFloor, OversizedBodyCountsAsNoAnswer) {
    // About a mebibyte of padding precedes the products member; substr(1) drops manifest's opening
    // brace so the two parts join into one object. A body this large counts as no answer even
    // though it names minimum 9.
    const std::string padded =
        R"({"pad": ")" + std::string(1 << 20, 'x') + R"(", )" + manifest("\"9\"").substr(1);
    LoopbackServer server(
        [&](int fd, const std::string&) { LoopbackServer::respond(fd, 200, padded); });
    EnvOverride env(server.url("/m"));
    EXPECT_FALSE(check_version_floor("1.0.18").has_value());
}

TEST(VersionFloor, OverridesThatAreNoAddressMakeNoRequest) {
    LoopbackServer server(
        [](int fd, const std::string&) { LoopbackServer::respond(fd, 200, manifest("\"9\"")); });
    const std::string values[] = {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd",
                                  "127.0.0.1:" + server.url("").substr(17)};
    for (const std::string& value : values) {
        EnvOverride env(value);
        // The variable is returned as given, even when empty or not a URL; refusing it is left to
        // check_version_floor.
        EXPECT_EQ(floor_manifest_url(), value);
        EXPECT_FALSE(check_version_floor("1.0.18").has_value()) << value;
    }
    // None of these values led to a connection, so the counter never moved.
    EXPECT_EQ(server.requests(), 0);
}

TEST(VersionFloor, SilentOrStallingServerIsNotBlockingAfterTheTimeOut) {
    std::atomic<bool> release{false};
    LoopbackServer server([&](int fd, const std::string& path) {
        if (path == "/stall") {
            // Announces 100 bytes but sends only the start of the JSON, so the client keeps
            // waiting for the rest.
            LoopbackServer::send_all(
                fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"products\":");
        }
        // Holds each connection for up to 8 seconds (80 rounds of 100 ms), longer than the check's
        // time-out, unless release is set.
        for (int i = 0; i < 80 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    for (const char* path : {"/silent", "/stall"}) {
        EnvOverride env(server.url(path));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(check_version_floor("1.0.18").has_value()) << path;
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(seconds, 4.5) << path;  // the time-out, not an early give-up
    }
    // Lets a handler still sleeping end early, so the destructor's join need not wait out the 8
    // seconds.
    release = true;
}

// Gives this process network and mount namespaces of its own in which the only name server, on
// 127.0.0.1, takes every query and never answers: the machine's own resolver settings are left as
// they are. Returns the name server's socket, or -1 where the system allows no such namespaces.
int swallowing_name_server(const std::filesystem::path& folder) {
    // Requires a single-threaded process, which a forked child is; the test calls this only in
    // one.
    if (!test::own_namespaces(CLONE_NEWNS | CLONE_NEWNET)) return -1;
    // With 5-second waits and two attempts, the resolver on its own would take about 10 seconds,
    // longer than the 8-second bound the test checks.
    const struct {
        const char* system;
        const char* text;
    } files[] = {
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto& file : files) {
        // Each replacement is written into `folder` and bind-mounted over the system file, visible
        // only inside the private mount namespace.
        const auto stand_in = folder / std::filesystem::path(file.system).filename();
        qm::test::write_file(stand_in, file.text);
        if (::mount(stand_in.c_str(), file.system, nullptr, MS_BIND, nullptr) != 0) return -1;
    }
    // The new network namespace's loopback starts down.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Reads the loopback flags first, so that setting IFF_UP keeps the flags already there.
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = false;
    if (control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    if (control >= 0) ::close(control);
    if (!up) return -1;
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(53);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    return server;  // bound and never read: every query waits in its queue
}

TEST(VersionFloor, ANameServerThatNeverAnswersIsNotBlockingAfterTheTimeOut) {
    qm::test::TempDir dir;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit code 77 tells the parent to skip rather than fail.
        if (swallowing_name_server(dir.path()) < 0) ::_exit(77);
        // The host name must be looked up, which sends the query to the name server that never
        // answers.
        EnvOverride env("http://versions.quillmark.test/downloads/versions.json");
        const auto start = std::chrono::steady_clock::now();
        const bool blocked = check_version_floor("1.0.18").has_value();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (void)!::write(report[1], &seconds, sizeof seconds);
        ::_exit(blocked ? 1 : 0);
    }
    ::close(report[1]);
    // Stays -1 unless the child writes its duration.
    double seconds = -1;
    // A child that exits before writing gives a short read, which leaves reported false.
    const bool reported = ::read(report[0], &seconds, sizeof seconds) == sizeof seconds;
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // The child could not get its namespaces, so nothing was measured.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network and mount namespaces allowed here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "blocked";
    ASSERT_TRUE(reported);
    EXPECT_GE(seconds, 4.5);  // the name lookup was still waiting at the time-out
    // Below the resolver's own 10 seconds, so the check's time-out, not the lookup, ended the
    // wait.
    EXPECT_LT(seconds, 8.0);
}

}  // namespace
}  // namespace qm::app
