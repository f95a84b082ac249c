#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel::test {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

int index(FaultProxy::Direction direction) { return direction == FaultProxy::Direction::ToServer ? 0 : 1; }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fault proxy: " + what + ": " + std::strerror(errno));
}

}  // namespace

// One client connection and its connection to the target. pending[0] holds
// bytes read from the client for the server, pending[1] the other way.
struct Link {
  int client = -1;
  int server = -1;
  std::string pending[2];
  bool ended = false;  // one side closed: the link goes once its bytes are out
  ~Link() {
    closeFd(client);
    closeFd(server);
  }
};

struct Rule {
  enum class Kind { Cut, Stall } kind;
  int direction;
  std::size_t remaining;
};

struct FaultProxy::State {
  int listener = -1;
  int wake[2] = {-1, -1};
  sockaddr_storage target{};
  socklen_t targetLength = 0;
  std::thread thread;

  // Commands for the proxy's thread, and how many of them it ran.
  std::mutex mutex;
  std::condition_variable ran;
  std::deque<std::function<void(State&)>> commands;
  std::uint64_t submitted = 0;
  std::uint64_t done = 0;

  // Owned by the proxy's thread.
  std::vector<std::unique_ptr<Link>> links;
  std::optional<Rule> rule;
  bool stalled[2] = {false, false};
  bool stopping = false;

  std::atomic<std::uint64_t> forwarded[2] = {0, 0};
  std::atomic<std::uint64_t> cuts{0};

  ~State() {
    links.clear();
    closeFd(listener);
    closeFd(wake[0]);
    closeFd(wake[1]);
  }

  void cutAll() {
    if (!links.empty()) cuts.fetch_add(links.size());
    links.clear();
  }

  // How many bytes may be read now in a direction: none while it stalls, while
  // bytes of that direction still wait to be written (so that a slow reader
  // slows the sender, as the network would), or once a rule's bytes are used up.
  std::size_t readable(const Link& link, int direction) const {
    if (stalled[direction] || link.ended || !link.pending[direction].empty()) return 0;
    if (rule && rule->direction == direction) return std::min(rule->remaining, kChunk);
    return kChunk;
  }

  // A rule whose bytes are all read fires: a stall at once (what was read
  // before it is still delivered), a cut once those bytes are delivered.
  void fireRule() {
    if (!rule || rule->remaining != 0) return;
    if (rule->kind == Rule::Kind::Stall) {
      stalled[rule->direction] = true;
      rule.reset();
      return;
    }
    for (const auto& link : links)
      if (!link->pending[rule->direction].empty()) return;
    rule.reset();
    cutAll();
  }

  void accept() {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (link->server < 0 || ::connect(link->server, reinterpret_cast<const sockaddr*>(&target), targetLength) != 0)
      return;  // the client sees its connection closed, as with a server that is down
    ::fcntl(link->server, F_SETFL, ::fcntl(link->server, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(link->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(link->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    links.push_back(std::move(link));
  }

  // Reads what may be read from `from` into the link's pending bytes of the
  // direction; marks the link ended at end-of-file or an error.
  void readSide(Link& link, int from, int direction) {
    const std::size_t room = readable(link, direction);
    if (room == 0) return;
    char buffer[kChunk];
    const ssize_t n = ::recv(from, buffer, room, 0);
    if (n > 0) {
      link.pending[direction].append(buffer, static_cast<std::size_t>(n));
      if (rule && rule->direction == direction) rule->remaining -= static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      link.ended = true;
    }
  }

  // What to wait for on one side of a link: bytes from it (direction `from`)
  // when they may be read, room to write the bytes waiting for it (direction
  // `to`). An ended link waits only to deliver; a side with nothing to wait
  // for is left out, so that a hang-up it reports cannot spin the loop.
  pollfd pollSide(const Link& link, int fd, int from, int to) const {
    const auto events =
        static_cast<short>((readable(link, from) ? POLLIN : 0) | (link.pending[to].empty() ? 0 : POLLOUT));
    return {link.ended && events == 0 ? -1 : fd, events, 0};
  }

  void handleSide(Link& link, int fd, short events, int from, int to) {
    // A hang-up or error shows as end-of-file or an error of the read; bytes
    // that can no longer be delivered to a side that is gone are dropped.
    if (events & (POLLIN | POLLHUP | POLLERR)) readSide(link, fd, from);
    if (events & (POLLHUP | POLLERR)) {
      link.ended = true;
      if (!(events & POLLOUT)) link.pending[to].clear();
    }
    if (events & POLLOUT) writeSide(link, fd, to);
  }

  void writeSide(Link& link, int to, int direction) {
    std::string& bytes = link.pending[direction];
    if (bytes.empty()) return;
    const ssize_t n = ::send(to, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.erase(0, static_cast<std::size_t>(n));
      forwarded[direction].fetch_add(static_cast<std::uint64_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      link.ended = true;
      bytes.clear();
    }
  }
};

FaultProxy::FaultProxy(const std::string& targetHost, const std::string& targetPort)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(targetHost.c_str(), targetPort.c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("fault proxy: cannot resolve " + targetHost + ":" + targetPort);
  std::memcpy(&s.target, found->ai_addr, found->ai_addrlen);
  s.targetLength = found->ai_addrlen;
  ::freeaddrinfo(found);

  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listener < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(s.listener, 64) != 0) fail("listen");
  if (::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  port_ = ntohs(address.sin_port);
  if (::pipe2(s.wake, O_NONBLOCK | O_CLOEXEC) != 0) fail("pipe");
  s.thread = std::thread([this] { loop(); });
}

FaultProxy::~FaultProxy() {
  onLoop([](State& s) { s.stopping = true; });
  state_->thread.join();
}

void FaultProxy::onLoop(std::function<void(State&)> change) {
  State& s = *state_;
  std::unique_lock<std::mutex> guard(s.mutex);
  s.commands.push_back(std::move(change));
  const std::uint64_t ticket = ++s.submitted;
  const char byte = 0;
  (void)!::write(s.wake[1], &byte, 1);
  s.ran.wait(guard, [&] { return s.done >= ticket; });
}

void FaultProxy::cutAfter(std::size_t bytes, Direction direction) {
  onLoop([=](State& s) { s.rule = Rule{Rule::Kind::Cut, index(direction), bytes}; });
}

void FaultProxy::stallAfter(std::size_t bytes, Direction direction) {
  onLoop([=](State& s) { s.rule = Rule{Rule::Kind::Stall, index(direction), bytes}; });
}

void FaultProxy::resume() {
  onLoop([](State& s) {
    s.stalled[0] = s.stalled[1] = false;
    s.rule.reset();
  });
}

void FaultProxy::cutNow() {
  onLoop([](State& s) { s.cutAll(); });
}

std::uint64_t FaultProxy::forwarded(Direction direction) const { return state_->forwarded[index(direction)].load(); }

std::uint64_t FaultProxy::cuts() const { return state_->cuts.load(); }

void FaultProxy::loop() {
  State& s = *state_;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(s.mutex);
      while (!s.commands.empty()) {
        s.commands.front()(s);
        s.commands.pop_front();
        ++s.done;
      }
      s.ran.notify_all();
    }
    if (s.stopping) return;
    s.fireRule();

    fds.clear();
    fds.push_back({s.wake[0], POLLIN, 0});
    fds.push_back({s.listener, POLLIN, 0});
    for (const auto& link : s.links) {
      fds.push_back(s.pollSide(*link, link->client, 0, 1));
      fds.push_back(s.pollSide(*link, link->server, 1, 0));
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;

    if (fds[0].revents) {
      char drain[64];
      while (::read(s.wake[0], drain, sizeof drain) > 0) {
      }
    }
    // The links as they were polled; new ones join at the next round.
    const std::size_t polled = s.links.size();
    if (fds[1].revents & POLLIN) s.accept();
    for (std::size_t i = 0; i < polled; ++i) {
      Link& link = *s.links[i];
      s.handleSide(link, link.client, fds[2 + 2 * i].revents, 0, 1);
      s.handleSide(link, link.server, fds[3 + 2 * i].revents, 1, 0);
    }
    // An ended link goes once what it still holds is delivered, so that a
    // server's last words (an error before it closes) reach the client.
    std::erase_if(s.links, [](const std::unique_ptr<Link>& link) {
      return link->ended && link->pending[0].empty() && link->pending[1].empty();
    });
  }
}

}  // namespace korvel::test
