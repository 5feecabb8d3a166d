// The auditor's sender: an ordinary program that fires one small UDP datagram at an address
// every interval until SIGTERM or SIGINT, then prints what became of its sends. The kill-switch
// tests run it as an unprivileged user beside the daemon, so that any moment in which the
// machine lets unmarked packets out shows up on the physical link.
//
// The first payload byte tells a watcher on the link whether the firewall had already refused
// one of the sends: 0 until the first refusal, kArmed from then on, back to 0 on SIGUSR1. A
// datagram marked kArmed that leaves the physical link left after the block was in force.
//
//   udp_sender <IPv4 address> <port> <interval in microseconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint8_t kArmed = 0xaa;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reset = 0;

void OnStop(int) { g_stop = 1; }
void OnReset(int) { g_reset = 1; }

void Advance(timespec& t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1'000'000'000L) {
    t.tv_nsec -= 1'000'000'000L;
    ++t.tv_sec;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: udp_sender <IPv4 address> <port> <interval in microseconds>\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  const long interval_us = std::atol(argv[3]);
  if (::inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || to.sin_port == 0 || interval_us <= 0) {
    std::fprintf(stderr, "udp_sender: bad arguments\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  struct sigaction ra {};
  ra.sa_handler = OnReset;
  ::sigaction(SIGUSR1, &ra, nullptr);

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("udp_sender: socket");
    return 1;
  }
  std::printf("uid=%d ready\n", static_cast<int>(::getuid()));
  std::fflush(stdout);
  uint64_t sent = 0, refused = 0, failed = 0, seq = 0;
  uint8_t payload[16] = {};
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  while (!g_stop) {
    if (g_reset) {
      g_reset = 0;
      payload[0] = 0;
      std::printf("reset at seq=%llu\n", static_cast<unsigned long long>(seq));
      std::fflush(stdout);
    }
    for (int i = 0; i < 8; ++i) payload[8 + i] = static_cast<uint8_t>(seq >> (8 * (7 - i)));
    ++seq;
    if (::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >=
        0) {
      ++sent;
    } else if (errno == EPERM) {
      ++refused;  // the firewall dropped it
      if (payload[0] != kArmed) {
        payload[0] = kArmed;
        std::printf("armed at seq=%llu\n", static_cast<unsigned long long>(seq - 1));
        std::fflush(stdout);
      }
    } else {
      ++failed;  // no route, a pending ICMP error, a full buffer
    }
    Advance(next, interval_us * 1000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR && !g_stop) {
    }
  }
  std::printf("sent=%llu refused=%llu failed=%llu\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(refused), static_cast<unsigned long long>(failed));
  ::close(fd);
  return 0;
}
