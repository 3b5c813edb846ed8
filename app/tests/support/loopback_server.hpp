// A loopback HTTP server for the shell's tests: it listens on 127.0.0.1 only, so no test reaches
// any other host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qm::app::test {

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
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Counted at each accepted connection, even one whose request never arrived in full.
    int requests() const { return requests_; }
    std::string user_agent() {
        std::lock_guard lock(mutex_);
        return user_agent_;
    }

    // Always sends Connection: close, since serve closes the socket after the handler. Each line
    // in extra must end in "\r\n" itself.
    static void respond(int fd, int status, const std::string& body,
                        const std::string& extra = "") {
        const std::string head = "HTTP/1.1 " + std::to_string(status) +
                                 " X\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n" + extra + "\r\n";
        send_all(fd, head + body);
    }
    static void send_all(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // MSG_NOSIGNAL turns a client that already hung up into an error instead of SIGPIPE;
            // on any error the rest is dropped.
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms wait bounds how long the loop takes to notice stop_ while idle.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{fd, POLLIN, 0};
                // Waits up to 2 seconds for more request bytes; on silence the handler still runs
                // with what arrived.
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            ++requests_;
            const auto agent = request.find("User-Agent: ");
            if (agent != std::string::npos) {
                std::lock_guard lock(mutex_);
                user_agent_ = request.substr(agent + 12, request.find("\r\n", agent) - agent - 12);
            }
            // The path is the text between the first two spaces of the request line.
            const auto space = request.find(' ');
            const std::string path =
                request.substr(space + 1, request.find(' ', space + 1) - space - 1);
            handler_(fd, path);
            ::close(fd);
        }
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::string user_agent_;
};

}  // namespace qm::app::test
