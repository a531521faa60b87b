/*
 * Gives a test a network path to the PostgreSQL socket that can go dead without the connection
 * being closed. The constructor builds a veth pair with one end in its own network namespace and
 * starts a Python proxy there, handing it the namespace's address and the socket path. Silence
 * takes the namespace's end down and starts a watchdog thread that ends the process if the link is
 * not removed in time. The destructor, the watchdog and a failing constructor all clean up through
 * Remove, which does its work once, under the mutex.
 */
#include "SilentLink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#ifndef KELVO_TEST_SUPPORT_DIR
#error "KELVO_TEST_SUPPORT_DIR must name the folder of silent_proxy.py"
#endif

namespace kelvo::test {

namespace {

constexpr const char* kPrefix = "kelvo-link-";
constexpr std::string_view kLinkPrefix = "kvl";
constexpr int kProxyLifetimeSeconds = 300;
constexpr int kReadyTimeoutMs = 10000;

// Returns the first path that can be executed, or an empty string, which Unavailable reports as a
// missing tool. The paths are absolute because posix_spawn and execl do not search PATH.
std::string Find(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates)
        if (::access(c, X_OK) == 0) return c;
    return {};
}

const std::string& Ip() {
    static const std::string ip = Find({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    return ip;
}

const std::string& Python() {
    static const std::string py = Find({"/usr/bin/python3", "/usr/local/bin/python3"});
    return py;
}

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs ip(8) with these arguments and waits for it; stdout and stderr are collected.
Outcome RunIp(const std::vector<std::string>& args) {
    std::vector<std::string> all{Ip()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in all, which must not change from here until the spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the pipe out of other child processes. The copies made on descriptors 1
    // and 2 do not inherit the flag, so ip can still write.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end has to be closed as well, or the read loop below would never see the
    // end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    Outcome out;
    if (rc != 0) {
        ::close(fds[0]);
        out.output = std::strerror(rc);
        return out;
    }
    char buf[512];
    // The output is drained before waiting, since ip could block on a full pipe and never exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An ip killed by a signal gives -1, as does one that could not be started, so any status
    // other than 0 means failure.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

void MustRunIp(const std::vector<std::string>& args) {
    const Outcome o = RunIp(args);
    if (o.status != 0) {
        std::string cmd = "ip";
        for (const auto& a : args) cmd += " " + a;
        throw std::runtime_error(cmd + " failed: " + o.output);
    }
}

// kvl<pid>h<n>, as the constructor names it.
bool IsOurHostEnd(std::string_view name) {
    if (name.substr(0, kLinkPrefix.size()) != kLinkPrefix) return false;
    name.remove_prefix(kLinkPrefix.size());
    // For "kvl647h0" the rest is "647h0", with digits on both sides of the h, so it matches.
    // "kvl647n0" has no h and does not.
    const auto h = name.find('h');
    auto digits = [](std::string_view d) {
        return !d.empty() && std::all_of(d.begin(), d.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    return h != std::string_view::npos && digits(name.substr(0, h)) && digits(name.substr(h + 1));
}

bool Gone(const char* digits) {
    // Parsing stops at the first character that is not a digit, so "647-0" and "647h0" both give
    // 647. Signal 0 only probes for the process, and just ESRCH proves it absent, since EPERM
    // means it exists. Text without a number gives 0, which kill would take as the caller's own
    // process group.
    const long pid = std::strtol(digits, nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Namespaces and links of test processes that are gone.
void RemoveLeftovers() {
    std::istringstream namespaces(RunIp({"netns", "list"}).output);
    for (std::string line; std::getline(namespaces, line);) {
        // ip may add an id after the name, as in "name (id: 0)", so the line is cut at the first
        // space.
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(kPrefix, 0) == 0 && Gone(name.c_str() + std::strlen(kPrefix))) RunIp({"netns", "del", name});
    }
    // "13: kl647h0@if2: <...": the host's end of a pair whose namespace has not gone yet.
    std::istringstream links(RunIp({"-o", "link", "show", "type", "veth"}).output);
    for (std::string line; std::getline(links, line);) {
        const auto start = line.find(": ");
        if (start == std::string::npos) continue;
        // In "13: kvl647h0@if2: <" start is 2, so the name begins at 4 and ends before the @ at
        // 12, giving "kvl647h0".
        const std::string name = line.substr(start + 2, line.find_first_of("@:", start + 2) - start - 2);
        if (IsOurHostEnd(name) && Gone(name.c_str() + kLinkPrefix.size())) RunIp({"link", "del", name});
    }
}

std::string Dotted(unsigned v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

}  // namespace

std::optional<std::string> SilentLink::Unavailable() {
    if (::geteuid() != 0) return "needs root (CAP_NET_ADMIN) to make a network namespace; CI runs as root";
    if (Ip().empty()) return "ip(8) not found (package iproute2, scripts/deps.sh)";
    if (Python().empty()) return "python3 not found";
    // Root inside a container may still lack the capability, so only a real attempt tells. The
    // name carries the process id in the usual place, so RemoveLeftovers can clear a probe left by
    // a process that died.
    const std::string probe = std::string(kPrefix) + std::to_string(::getpid()) + "-probe";
    const Outcome o = RunIp({"netns", "add", probe});
    if (o.status != 0) return "cannot make a network namespace: " + o.output;
    RunIp({"netns", "del", probe});
    return std::nullopt;
}

SilentLink::SilentLink(const std::string& socketFolder) {
    static std::atomic<unsigned> counter{0};
    const unsigned n = counter++;
    const auto pid = static_cast<unsigned>(::getpid());
    RemoveLeftovers();
    ns_ = std::string(kPrefix) + std::to_string(pid) + "-" + std::to_string(n);
    // Linux limits interface names to 15 characters. A seven-digit process id with two digits of
    // counter gives 3 + 7 + 1 + 2 = 13.
    hostIf_ = std::string(kLinkPrefix) + std::to_string(pid) + "h" + std::to_string(n % 100);
    nsIf_ = std::string(kLinkPrefix) + std::to_string(pid) + "n" + std::to_string(n % 100);
    // A /30 of 198.18.0.0/15, the range set aside for tests of network devices.
    const unsigned base = (198u << 24) | (18u << 16) | ((((pid % 8192u) * 4u) + (n % 4u)) * 4u);
    hostAddress_ = Dotted(base + 1);
    nsAddress_ = Dotted(base + 2);
    const std::string hostMac = "02:6b:6c:00:00:01", nsMac = "02:6b:6c:00:00:02";
    try {
        MustRunIp({"netns", "add", ns_});
        // The peer is created directly inside the namespace, which therefore has to exist first.
        // The fixed hardware addresses are what the neighbour entries below refer to.
        MustRunIp({"link", "add", hostIf_, "address", hostMac, "type", "veth", "peer", "name", nsIf_, "address", nsMac,
                   "netns", ns_});
        MustRunIp({"addr", "add", hostAddress_ + "/30", "dev", hostIf_});
        // A permanent entry means no ARP is needed. Otherwise, once the link is down, failed
        // lookups could give the client a "host unreachable" error instead of silence.
        MustRunIp({"neigh", "replace", nsAddress_, "lladdr", nsMac, "dev", hostIf_, "nud", "permanent"});
        MustRunIp({"link", "set", hostIf_, "up"});
        MustRunIp({"-n", ns_, "addr", "add", nsAddress_ + "/30", "dev", nsIf_});
        MustRunIp({"-n", ns_, "neigh", "replace", hostAddress_, "lladdr", hostMac, "dev", nsIf_, "nud", "permanent"});
        MustRunIp({"-n", ns_, "link", "set", nsIf_, "up"});

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        const std::string script = std::string(KELVO_TEST_SUPPORT_DIR) + "/silent_proxy.py";
        const std::string socket = socketFolder + "/.s.PGSQL.5432";
        const std::string lifetime = std::to_string(kProxyLifetimeSeconds);
        // Looked up before the fork: the child of a threaded process may not allocate.
        const std::string& ip = Ip();
        const std::string& python = Python();
        // Kept in the member so that Remove can kill and reap the child if a later step throws.
        proxy_ = ::fork();
        if (proxy_ == 0) {
            // The proxy never outlives the test process.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(fds[1], 1);
            ::execl(ip.c_str(), "ip", "netns", "exec", ns_.c_str(), python.c_str(), script.c_str(), nsAddress_.c_str(),
                    "5432", socket.c_str(), lifetime.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (proxy_ < 0) {
            ::close(fds[0]);
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        std::string said;
        pollfd pfd{fds[0], POLLIN, 0};
        // The word may arrive in pieces, so the output is gathered until it is complete. The loop
        // also ends when nothing comes for 10 seconds or when the proxy exits and the pipe closes.
        while (said.find("ready\n") == std::string::npos && ::poll(&pfd, 1, kReadyTimeoutMs) > 0) {
            char buf[64];
            const ssize_t got = ::read(fds[0], buf, sizeof buf);
            if (got <= 0) break;
            said.append(buf, static_cast<std::size_t>(got));
        }
        ::close(fds[0]);
        if (said.find("ready\n") == std::string::npos)
            throw std::runtime_error("the proxy in " + ns_ + " did not start: " + said);
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so whatever was already made
        // is removed here.
        Remove();
        throw;
    }
}

SilentLink::~SilentLink() {
    // Remove comes first because it wakes the watchdog; joining first would wait until the time
    // limit ran out and the watchdog ended the process.
    Remove();
    if (watchdog_.joinable()) watchdog_.join();
}

void SilentLink::Silence(std::chrono::seconds bound) {
    MustRunIp({"-n", ns_, "link", "set", nsIf_, "down"});
    // A second call does not extend the limit: the watchdog keeps the bound of the first.
    if (watchdog_.joinable()) return;
    watchdog_ = std::thread([this, bound] {
        std::unique_lock lock(mutex_);
        // True means the link was removed in time. Testing gone_ also covers a removal that
        // happened before the wait began.
        if (removed_.wait_for(lock, bound, [this] { return gone_; })) return;
        // Remove locks the same mutex, so holding it here would block the watchdog for good.
        lock.unlock();
        std::fprintf(stderr, "FAILED: the client was still waiting %lld s after its link went silent\n",
                     static_cast<long long>(bound.count()));
        // _Exit runs no destructors, so the namespace and the link have to be removed before it.
        // An ordinary return would not help, as the test's own thread may still be stuck in its
        // call.
        Remove();
        std::_Exit(3);
    });
}

void SilentLink::Remove() noexcept {
    // Held for the whole cleanup, so a second caller returns only after the first has finished.
    std::lock_guard lock(mutex_);
    if (gone_) return;
    gone_ = true;
    // The check matters: after a failed fork proxy_ is -1, and kill with -1 would signal every
    // process it may reach.
    if (proxy_ > 0) {
        ::kill(proxy_, SIGKILL);
        while (::waitpid(proxy_, nullptr, 0) < 0 && errno == EINTR) {
        }
        proxy_ = -1;
    }
    // The namespace lingers while the killed proxy's sockets time out; the pair goes at once.
    if (!hostIf_.empty()) RunIp({"link", "del", hostIf_});
    // Failures are ignored here, because a constructor that stopped halfway may not have made
    // these yet.
    if (!ns_.empty()) RunIp({"netns", "del", ns_});
    removed_.notify_all();
}

}  // namespace kelvo::test
