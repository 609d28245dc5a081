// An HTTP/1.1 proxy on loopback that fails some requests as a bad network
// does, cheap enough that the run it stands in front of is the launcher's.
//
//   bench-fault-proxy LISTEN_PORT TARGET_PORT MODE SECONDS LOG
//
// MODE is one of
//   clean   every request is passed on
//   once5   the first request for one path in twenty (by a hash of the
//           path, about 5 %) fails once: half of them with a reset
//           connection, half with "503 Service Unavailable"; the next
//           request for it is passed on
//   hold5   for 5 s from the first request every request is answered with
//           503 and "Retry-After: 5"; after that every one is passed on
//   out30   for 30 s from the first request for a game file (not the list
//           nor its signature) every such request's connection is reset;
//           after that every one is passed on
//   resetall every request for a game file has its connection reset
//   storm30 for 30 s from the first request for a game file every such
//           request is answered with "429 Too Many Requests" (saying no
//           time to wait); after that every one is passed on
//
// Requests are GETs without a body, one at a time on a connection (the
// launcher does not pipeline), so a request's head marks the end of the
// answer before it. Answers are relayed byte for byte, on a thread of their
// own per connection. Each request is logged to LOG as
// "seconds-since-start passed|reset|503 path". It serves 127.0.0.1 only and
// ends after SECONDS whatever happens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string mode;
int targetPort = 0;
FILE* logFile = nullptr;
std::mutex faultsMutex;
const Clock::time_point started = Clock::now();
bool anyRequest = false;
Clock::time_point firstRequest;
std::set<std::string> failedOnce;
bool anyGameFile = false;
Clock::time_point firstGameFile;

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

double SecondsSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// FNV-1a: a fixed choice of paths, whatever the run.
std::uint32_t Hash(const std::string& text) {
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : text) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

std::string Decide(const std::string& path) {
    std::lock_guard<std::mutex> lock(faultsMutex);
    const Clock::time_point now = Clock::now();
    if (!anyRequest) {
        anyRequest = true;
        firstRequest = now;
    }
    std::string action = "passed";
    if (mode == "once5" && failedOnce.count(path) == 0 && Hash(path) % 20 == 0) {
        failedOnce.insert(path);
        action = (Hash(path) / 20) % 2 ? "reset" : "503";
    } else if (mode == "hold5" && SecondsSince(firstRequest, now) < 5.0) {
        action = "503";
    } else if ((mode == "out30" || mode == "resetall" || mode == "storm30") &&
               path.find("/LatestVersion/") != std::string::npos && !EndsWith(path, "/List.txt") &&
               !EndsWith(path, ".sig")) {
        if (!anyGameFile) {
            anyGameFile = true;
            firstGameFile = now;
        }
        if (mode == "resetall" || SecondsSince(firstGameFile, now) < 30.0) {
            action = mode == "storm30" ? "429" : "reset";
        }
    }
    std::fprintf(logFile, "%.6f %s %s\n", SecondsSince(started, now), action.c_str(), path.c_str());
    std::fflush(logFile);
    return action;
}

bool WriteAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = send(fd, data, length, MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

int ConnectToTarget() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(targetPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The server's answers, as they come, until it closes; then this side
// closes too, as the server would have.
void Relay(int from, int to) {
    static thread_local char buffer[1 << 18];
    for (;;) {
        const ssize_t got = recv(from, buffer, sizeof buffer, 0);
        if (got <= 0 || !WriteAll(to, buffer, static_cast<std::size_t>(got))) {
            break;
        }
    }
    shutdown(to, SHUT_RDWR);
}

void Serve(int client) {
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int upstream = -1;
    std::thread relay;
    std::string buffered;
    char piece[16384];
    for (;;) {
        std::string::size_type end;
        while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = recv(client, piece, sizeof piece, 0);
            if (got <= 0) {
                goto done;
            }
            buffered.append(piece, static_cast<std::size_t>(got));
        }
        const std::string head = buffered.substr(0, end + 4);
        buffered.erase(0, end + 4);
        const std::string::size_type space = head.find(' ');
        const std::string path =
            space == std::string::npos
                ? ""
                : head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        const std::string action = Decide(path);
        if (action == "reset") {
            const linger hard{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            break;
        }
        if (action == "503" || action == "429") {
            const std::string answer =
                (action == "429" ? std::string("HTTP/1.1 429 Too Many Requests\r\n")
                                 : std::string("HTTP/1.1 503 Service Unavailable\r\n")) +
                "Content-Length: 0\r\n" + (mode == "hold5" ? "Retry-After: 5\r\n" : "") + "\r\n";
            if (!WriteAll(client, answer.data(), answer.size())) {
                break;
            }
            continue;
        }
        if (upstream < 0) {
            upstream = ConnectToTarget();
            if (upstream < 0) {
                break;
            }
            relay = std::thread(Relay, upstream, client);
        }
        if (!WriteAll(upstream, head.data(), head.size())) {
            break;
        }
    }
done:
    if (upstream >= 0) {
        shutdown(upstream, SHUT_RDWR);
    }
    if (relay.joinable()) {
        relay.join();
    }
    if (upstream >= 0) {
        close(upstream);
    }
    close(client);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench-fault-proxy LISTEN_PORT TARGET_PORT "
                             "clean|once5|hold5|out30|resetall SECONDS LOG\n");
        return 2;
    }
    const int listenPort = std::atoi(argv[1]);
    targetPort = std::atoi(argv[2]);
    mode = argv[3];
    const int seconds = std::atoi(argv[4]);
    if (mode != "clean" && mode != "once5" && mode != "hold5" && mode != "out30" &&
        mode != "resetall" && mode != "storm30") {
        std::fprintf(stderr, "bench-fault-proxy: unknown mode %s\n", mode.c_str());
        return 2;
    }
    logFile = std::fopen(argv[5], "w");
    if (logFile == nullptr) {
        std::perror(argv[5]);
        return 1;
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(listenPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0) {
        std::perror("bench-fault-proxy: listen");
        return 1;
    }
    // Bounded: it ends by itself, whatever becomes of the script that
    // started it.
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::_Exit(0);
    }).detach();
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client >= 0) {
            std::thread(Serve, client).detach();
        }
    }
}
