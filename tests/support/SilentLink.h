// A TCP path to the test cluster that a test can silence, as a pulled cable or a frozen server does.
//
//   if (auto why = kelvo::test::SilentLink::Unavailable()) GTEST_SKIP() << *why;
//   kelvo::test::SilentLink link(TestEnv().host);   // network namespace, veth pair, proxy on Host():5432
//   ... connect with host=link.Host() ...
//   link.Silence(std::chrono::seconds(40));          // from now on every packet is dropped, both ways
//
// The proxy (silent_proxy.py) runs in a network namespace of its own and forwards to the cluster's Unix
// socket. Silencing downs the namespace's end of the link; both ends know each other's hardware address
// for good, so the dropped packets raise no address-resolution error either. Loopback is no use here:
// its kernel answers keepalive probes even for a stopped process.
//
// Needs root (CAP_NET_ADMIN) and ip(8). The destructor removes everything it made; a namespace left by a
// test process that was killed is removed by the next SilentLink.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelvo::test {

class SilentLink {
public:
    // Why no link can be made here (no root, no ip, no namespaces), or nullopt when it can.
    static std::optional<std::string> Unavailable();

    // socketFolder: the cluster's Unix-socket folder. Throws std::runtime_error, leaving nothing behind.
    explicit SilentLink(const std::string& socketFolder);
    ~SilentLink();
    SilentLink(const SilentLink&) = delete;
    SilentLink& operator=(const SilentLink&) = delete;

    // The address to connect to (port 5432).
    const std::string& Host() const noexcept { return nsAddress_; }

    // Drops every packet from now on. A test still running `bound` later is ended with a message, after
    // the link is removed: a silent peer that the client never detects must not hang the suite.
    void Silence(std::chrono::seconds bound);

private:
    void Remove() noexcept;

    std::string ns_, hostIf_, nsIf_, hostAddress_, nsAddress_;
    pid_t proxy_ = -1;
    std::mutex mutex_;
    std::condition_variable removed_;
    bool gone_ = false;
    std::thread watchdog_;
};

}  // namespace kelvo::test
