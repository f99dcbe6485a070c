// The relay benchmark: drone-video as it ships against a bare relay, on the
// same path (UDP from 192.168.10.1 to port 6038, the relay, a pipe, the
// counting player), in alternating rounds, quiet and then contended, then one
// table and the ratios.
//
//   relay_bench --program PATH --bare PATH --player PATH --probe SO
//               [--rounds N] [--contended-rounds N] [--quick] [--no-stages]
//               [--nice N] [--keep DIR]
//
//   --rounds N            quiet rounds of each relay (5)
//   --contended-rounds N  contended rounds of each relay (3)
//   --quick               one short round of each relay in each phase
//   --no-stages           leave out the diagnostic rounds with the stage probe
//   --nice N              the nice value of the harness and of the quiet
//                         rounds' relays (-10); --nice 0 for none
//   --keep DIR            keep the raw player reports and stage files in DIR
//
// Runs only inside a private network namespace (scripts/in-netns): it
// refuses to start when this machine has a route to a public address or
// when 192.168.10.1 is not a local address.
//
// One round of one relay, in its own temporary working directory that holds
// the counting player as "mplayer":
//   start   the relay; for drone-video, a fake drone on 192.168.10.1:8889
//           answers "conn_ack:" once the program's standard error shows
//           "Starting work..." (plus a short pause), again every 250 ms until
//           its standard output shows "Connected"; then port 6038 is awaited
//           and a few warm-up datagrams are sent;
//   idle    the link up, nothing sent, for as long as the slow phase lasts:
//           the relay's idle CPU cost;
//   slow    350 datagrams a second for 5 s (the drone's rate): loss,
//           latency from the send to the player's read, CPU per datagram
//           (the relay process's CPU less its idle cost over as long, at
//           the median idle rate of the relay's rounds);
//   fast    10,000 a second for 1 s, default socket buffers: loss (paced by
//           sleeping to each send's time, not by spinning);
//   flood   as fast as one sender can for 1.5 s: the delivered rate at the
//           player (datagrams between its first and last read of the phase);
//   stop    SIGINT to the relay; the player gets end of input and reports.
// For drone-video the fake drone also times the stick packets (22 bytes from
// port 8890, byte 5 = 0x50) over the 10 s of idle + slow.
//
// The run, in order:
//   quiet      --rounds rounds of each relay, alternating (P B, B P, ...),
//              the relays and their players at --nice on a machine left
//              alone;
//   diagnosis  one more quiet round of each relay with the stage probe
//              (stage_probe.cpp, by LD_PRELOAD) that times each datagram at
//              the relay's recvfrom() and write(); --no-stages leaves those
//              two rounds out, and no target comes from them;
//   contended  --contended-rounds rounds of each relay, alternating the same
//              way, with one busy loop (a process that spins, pinned to that
//              CPU) on each CPU the relays use, started before the first of
//              those rounds and ended after the last; the relays, their
//              players and the busy loops all at nice 0, as the player
//              decoding and the other work of a user's laptop share the
//              relay's CPUs. The relay's nice is set between fork and exec;
//              the player inherits it from the relay.
// The targets come from the quiet and the contended rounds. For the
// diagnosis, the relay's threads are read from /proc/<pid>/task (CPU, time
// runnable but waiting for a CPU, context switches) over every phase.
//
// Conditions, printed with the results: the harness (sender, fake drone) at
// --nice throughout, on the last CPU of this process's affinity mask and the
// relays and their players on the others when the mask holds 4 CPUs or more
// (so that the load generator never takes a relay's CPU; with 2 or 3 they
// all share them, and the busy loops run on every one); whether the relays'
// CPUs share a cache of level 2 or more (/sys/devices/system/cpu), which
// sets the quiet saturated-rate target; the other load on this process's
// CPUs, measured during each idle phase. Every CPU count comes from the
// affinity mask this process starts with (taskset), not from the machine's.
//
// CPU time is read from the relay process's CPU-time clock
// (clock_getcpuclockid: every thread of the process, in ns); /proc/<pid>/stat
// utime+stime (clock ticks) is shown beside it as a cross-check.
//
// Exit status: 0 every target holds, 1 a target is missed, 2 the run failed.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "stage_probe.h"
#include "support/packet_kind.h"

namespace {

using bench::MonotonicNs;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kSec = 1000000000;

// ---------------------------------------------------------------- settings

struct Settings {
  std::string program, bare, player;
  int rounds = 5;           // quiet rounds of each relay
  int contendedRounds = 3;  // rounds of each relay beside the busy loops
  double slowRate = 350;
  std::int64_t slowNs = 5 * kSec;
  double fastRate = 10000;
  std::int64_t fastNs = 1 * kSec;
  std::int64_t floodNs = 1500 * kMs;
  std::int64_t stickWindowNs = 10 * kSec;
  std::int64_t drainNs = 300 * kMs;
  std::string probe;  // the stage probe library: --stages
  int nice = -10;     // for this process and so for the quiet relays, players, fake drone
  std::string keep;   // --keep DIR: the raw player reports and stage files go there
};

[[noreturn]] void Die(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  std::fprintf(stderr, "relay_bench: ");
  std::vfprintf(stderr, fmt, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::exit(2);
}

struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void SleepNs(std::int64_t ns) {
  if (ns <= 0) return;
  timespec ts{static_cast<time_t>(ns / kSec), static_cast<long>(ns % kSec)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void SleepUntil(std::int64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / kSec), static_cast<long>(deadline % kSec)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

sockaddr_in Addr(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

const sockaddr* Sa(const sockaddr_in& sa) { return reinterpret_cast<const sockaddr*>(&sa); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ------------------------------------------------------- the network check

// Nothing may reach a real network: a UDP connect() (which sends nothing)
// to a public address must fail, and 192.168.10.1 must be ours.
void RequirePrivateNetwork() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket: %s", std::strerror(errno));
  sockaddr_in outside = Addr("1.1.1.1", 9);
  bool routed = ::connect(fd, Sa(outside), sizeof outside) == 0;
  ::close(fd);
  if (routed) {
    Die("this network has a route out; run me inside scripts/in-netns");
  }
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in drone = Addr("192.168.10.1", 0);
  bool local = ::bind(fd, Sa(drone), sizeof drone) == 0;
  ::close(fd);
  if (!local) Die("192.168.10.1 is not a local address; run me inside scripts/in-netns");
}

// --------------------------------------------------------------- fake drone

class FakeDrone {
 public:
  struct Counts {
    std::uint64_t connReq = 0, stick = 0, dateTime = 0, encoder = 0, videoStart = 0, other = 0;
  };

  FakeDrone() {
    cmd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Addr("192.168.10.1", 8889);
    if (cmd_ < 0 || ::bind(cmd_, Sa(local), sizeof local) != 0) {
      Die("fake drone: bind 192.168.10.1:8889: %s", std::strerror(errno));
    }
    video_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Addr("192.168.10.1", 0);
    if (video_ < 0 || ::bind(video_, Sa(from), sizeof from) != 0) {
      Die("fake drone: bind 192.168.10.1:0: %s", std::strerror(errno));
    }
    int on = 1;
    ::setsockopt(cmd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    receiver_ = std::thread([this] { receive(); });
  }

  ~FakeDrone() {
    stopping_ = true;
    ::shutdown(cmd_, SHUT_RDWR);
    receiver_.join();
    ::close(cmd_);
    ::close(video_);
  }

  FakeDrone(const FakeDrone&) = delete;
  FakeDrone& operator=(const FakeDrone&) = delete;

  // The drone's answer to the connection request.
  void Answer() {
    static const char kAnswer[] = "conn_ack:";
    sockaddr_in to = Addr("192.168.10.1", 8890);
    (void)::sendto(cmd_, kAnswer, sizeof kAnswer - 1, 0, Sa(to), sizeof to);
  }

  // One video datagram to port 6038 from 192.168.10.1.
  bool SendVideo(const std::uint8_t* datagram) {
    static const sockaddr_in to = Addr("192.168.10.1", 6038);
    return ::sendto(video_, datagram, bench::kDatagramSize, 0, Sa(to), sizeof to) ==
           static_cast<ssize_t>(bench::kDatagramSize);
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    counts_ = {};
    sticks_.clear();
  }
  Counts GetCounts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  std::vector<std::int64_t> StickTimes(std::int64_t from, std::int64_t to) {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    for (auto t : sticks_) {
      if (t >= from && t < to) out.push_back(t);
    }
    return out;
  }

 private:
  // Arrival times are the kernel's (SO_TIMESTAMPNS), moved to
  // CLOCK_MONOTONIC, so that a late wake-up of this thread does not show as
  // an irregular stick loop.
  void receive() {
    std::uint8_t b[4096];
    for (;;) {
      sockaddr_in from{};
      iovec iov{b, sizeof b};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(cmd_, &msg, 0);
      std::int64_t at = MonotonicNs();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec kernel{}, real{};
          std::memcpy(&kernel, CMSG_DATA(c), sizeof kernel);
          ::clock_gettime(CLOCK_REALTIME, &real);
          const std::int64_t mono = MonotonicNs();
          const std::int64_t realNs = static_cast<std::int64_t>(real.tv_sec) * kSec + real.tv_nsec;
          const std::int64_t kernelNs = static_cast<std::int64_t>(kernel.tv_sec) * kSec + kernel.tv_nsec;
          at = kernelNs - (realNs - mono);
        }
      }
      if (stopping_) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ntohs(from.sin_port) != 8890) continue;
      const auto size = static_cast<std::size_t>(n);
      std::lock_guard lock(mutex_);
      switch (support::KindOf({b, size})) {
        case support::PacketKind::ConnectionRequest: ++counts_.connReq; break;
        case support::PacketKind::Stick:
          ++counts_.stick;
          sticks_.push_back(at);
          break;
        case support::PacketKind::DateTime: ++counts_.dateTime; break;
        case support::PacketKind::EncoderRate: ++counts_.encoder; break;
        case support::PacketKind::VideoStart: ++counts_.videoStart; break;
        case support::PacketKind::Other: ++counts_.other; break;
      }
    }
  }

  int cmd_ = -1;
  int video_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread receiver_;
  std::mutex mutex_;
  Counts counts_;                    // guarded by mutex_
  std::vector<std::int64_t> sticks_;  // guarded by mutex_
};

// ------------------------------------------------------------ child output

// Collects the lines a child writes to one pipe, on a thread of its own.
class LineWatcher {
 public:
  explicit LineWatcher(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~LineWatcher() {
    thread_.join();
    ::close(fd_);
  }
  LineWatcher(const LineWatcher&) = delete;
  LineWatcher& operator=(const LineWatcher&) = delete;

  bool WaitFor(const std::string& text, std::int64_t timeoutNs) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::nanoseconds(timeoutNs), [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t Total() {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  void run() {
    char buf[4096];
    std::string partial;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        add(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
    if (!partial.empty()) add(partial);
  }
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      ++total_;
      if (lines_.size() < 2000) lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mutex_ (the first 2000)
  std::size_t total_ = 0;           // guarded by mutex_
  std::thread thread_;
};

struct Child {
  pid_t pid = -1;
  clockid_t cpuClock{};
  std::unique_ptr<LineWatcher> out, err;
};

extern "C" char** environ;

// The CPUs this process may use when it starts (its affinity mask, which
// taskset sets): every CPU figure of the run counts these, not the machine's.
cpu_set_t benchCpus;
// The CPUs the relays (and their players) may use: all of benchCpus but the
// one the harness keeps for itself (the sender, the fake drone), when there
// are enough; else all of benchCpus. The busy loops of the contended rounds
// run on these. Set once in main, before any child starts.
cpu_set_t relayCpus;
bool relayCpusSet = false;  // the harness has a CPU of its own

std::vector<int> CpusOf(const cpu_set_t& set) {
  std::vector<int> out;
  for (std::size_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(static_cast<int>(c));
  }
  return out;
}

// "0-3,6", as taskset and /sys write CPU lists.
std::string CpuListText(const cpu_set_t& set) {
  std::string out;
  const std::vector<int> cpus = CpusOf(set);
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) {
      out += '-';
      out += std::to_string(cpus[j]);
    }
    i = j + 1;
  }
  return out;
}

cpu_set_t ParseCpuList(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    const int from = std::atoi(part.c_str());
    const int to = dash == std::string::npos ? from : std::atoi(part.c_str() + dash + 1);
    for (int c = from; c <= to && c >= 0 && c < CPU_SETSIZE; ++c) CPU_SET(static_cast<std::size_t>(c), &set);
  }
  return set;
}

// `nice`, when given, is set in the child before it runs the relay, so that
// the relay and the player it starts run at it from their first instruction.
Child Spawn(const std::string& path, const std::string& cwd,
            const std::vector<std::string>& extraEnv, std::optional<int> nice) {
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw RunError(std::string("pipe: ") + std::strerror(errno));
  }
  std::string argv0 = std::filesystem::path(path).filename().string();
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) throw RunError(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul < 0 || ::dup2(nul, 0) < 0) ::_exit(127);
    if (::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0) ::_exit(127);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (relayCpusSet) ::sched_setaffinity(0, sizeof relayCpus, &relayCpus);
    if (nice) ::setpriority(PRIO_PROCESS, 0, *nice);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Child c;
  c.pid = pid;
  if (::clock_getcpuclockid(pid, &c.cpuClock) != 0) {
    throw RunError("clock_getcpuclockid failed");
  }
  c.out = std::make_unique<LineWatcher>(outPipe[0]);
  c.err = std::make_unique<LineWatcher>(errPipe[0]);
  return c;
}

// ------------------------------------------------------------ process facts

std::int64_t CpuNs(const Child& c) {
  timespec ts{};
  if (::clock_gettime(c.cpuClock, &ts) != 0) throw RunError("the relay's CPU clock is gone");
  return static_cast<std::int64_t>(ts.tv_sec) * kSec + ts.tv_nsec;
}

// utime + stime from /proc/<pid>/stat, in clock ticks.
long StatTicks(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the command: state is field 3; utime is 14, stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// Field `n` (3 or more: 4 the parent, 19 the nice value) of
// /proc/<pid>/stat, or "" when the process is gone.
std::string StatField(pid_t pid, int n) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream in(s.substr(close + 2));
  std::string field;
  for (int i = 3; i <= n && in >> field; ++i) {
    if (i == n) return field;
  }
  return "";
}

// The processes whose parent is `pid`: a relay's player.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
    if (std::atol(StatField(p, 4).c_str()) == pid) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

// One thread of the relay: its name, CPU time and time spent runnable but
// waiting for a CPU (/proc/<pid>/task/<tid>/schedstat, ns), and its context
// switches (voluntary + involuntary, from .../status).
struct ThreadFacts {
  std::string name;
  std::int64_t cpuNs = 0;
  std::int64_t waitNs = 0;
  long switches = 0;
  long forced = 0;  // of them involuntary (preempted)
  int count = 0;  // threads of this name

  ThreadFacts& operator+=(const ThreadFacts& o) {
    cpuNs += o.cpuNs;
    waitNs += o.waitNs;
    switches += o.switches;
    forced += o.forced;
    count = std::max(count, o.count);
    return *this;
  }
};

using ThreadTable = std::map<long, ThreadFacts>;   // by thread id
using ThreadsByName = std::map<std::string, ThreadFacts>;

ThreadTable Threads(pid_t pid) {
  ThreadTable t;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return t;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    ThreadFacts f;
    f.count = 1;
    f.name = ReadFile(task + "/comm");
    while (!f.name.empty() && f.name.back() == '\n') f.name.pop_back();
    std::istringstream sched(ReadFile(task + "/schedstat"));
    sched >> f.cpuNs >> f.waitNs;
    std::istringstream in(ReadFile(task + "/status"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        const long n = std::atol(line.substr(line.find(':') + 1).c_str());
        f.switches += n;
        if (line[0] == 'n') f.forced += n;
      }
    }
    t[std::atol(e->d_name)] = f;
  }
  ::closedir(d);
  return t;
}

// What each thread (grouped by name) did between two readings.
ThreadsByName Delta(const ThreadTable& before, const ThreadTable& after) {
  ThreadsByName out;
  std::map<std::string, int> counts;
  for (const auto& [tid, a] : after) {
    ThreadFacts d = a;
    if (auto it = before.find(tid); it != before.end()) {
      d.cpuNs -= it->second.cpuNs;
      d.waitNs -= it->second.waitNs;
      d.switches -= it->second.switches;
      d.forced -= it->second.forced;
    }
    d.count = ++counts[a.name];
    auto& slot = out[a.name];
    slot.name = a.name;
    slot += d;
  }
  return out;
}

long TotalSwitches(const ThreadsByName& t) {
  long n = 0;
  for (const auto& [name, f] : t) n += f.switches;
  return n;
}

// CPU time of this process's CPUs (benchCpus) from the per-CPU lines of
// /proc/stat: busy and total, in ticks. The machine's other CPUs, outside
// the mask, neither disturb nor help the relays.
struct MachineTicks {
  long long busy = 0, total = 0;
};

MachineTicks Machine() {
  std::istringstream in(ReadFile("/proc/stat"));
  std::string line;
  MachineTicks m;
  while (std::getline(in, line)) {
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream l(line.substr(3));
    int cpu = -1;
    l >> cpu;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<std::size_t>(cpu), &benchCpus)) continue;
    long long v = 0;
    for (int i = 0; i < 10 && l >> v; ++i) {
      m.total += v;
      if (i != 3 && i != 4) m.busy += v;  // all but idle and iowait
    }
  }
  return m;
}

// CPUs' worth of busy time on benchCpus between two readings.
double BusyCpus(const MachineTicks& a, const MachineTicks& b) {
  const long long total = b.total - a.total;
  if (total <= 0) return 0;
  return static_cast<double>(b.busy - a.busy) / static_cast<double>(total) *
         static_cast<double>(CPU_COUNT(&benchCpus));
}

// Whether the relays' CPUs share a cache: one of level 2 or more that more
// than one of them holds in its shared_cpu_list. Where relay and player
// share a cache the pipe's bytes stay in it, which the bare relay, doing
// nothing else, turns into a far higher saturated rate than where they
// cross between caches.
struct CacheFacts {
  bool reported = false;  // /sys tells of any cache of these CPUs
  bool shared = false;
  std::string which;      // "level 3, CPUs 0-7"
};

CacheFacts SharedCache(const cpu_set_t& cpus) {
  CacheFacts f;
  for (int cpu : CpusOf(cpus)) {
    const std::filesystem::path dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().filename().string().rfind("index", 0) != 0) continue;
      const std::string level = ReadFile((e.path() / "level").string());
      std::string list = ReadFile((e.path() / "shared_cpu_list").string());
      while (!list.empty() && (list.back() == '\n' || list.back() == ' ')) list.pop_back();
      if (level.empty() || list.empty()) continue;
      f.reported = true;
      cpu_set_t sharers = ParseCpuList(list);
      CPU_AND(&sharers, &sharers, &cpus);
      if (std::atoi(level.c_str()) >= 2 && CPU_COUNT(&sharers) > 1 && !f.shared) {
        f.shared = true;
        f.which = "level " + std::to_string(std::atoi(level.c_str())) + ", CPUs " + list;
      }
    }
  }
  return f;
}

// The socket bound to UDP port 6038, from /proc/net/udp.
struct SocketFacts {
  bool bound = false;
  long rxQueue = 0;
  long drops = 0;
};

SocketFacts VideoSocket() {
  SocketFacts f;
  std::istringstream in(ReadFile("/proc/net/udp"));
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode, ref, ptr, drops;
    if (!(l >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode >>
          ref >> ptr >> drops)) {
      continue;
    }
    if (local.size() < 5 || local.substr(local.size() - 5) != ":1796") continue;
    f.bound = true;
    f.rxQueue = std::strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    f.drops = std::atol(drops.c_str());
  }
  return f;
}

// ------------------------------------------------------------------ sending

struct Sent {
  std::uint64_t count = 0;
  std::uint64_t failed = 0;
  std::int64_t start = 0, end = 0;
};

class Sender {
 public:
  explicit Sender(FakeDrone& drone) : drone_(drone) {
    for (std::size_t i = 0; i < datagram_.size(); ++i) {
      datagram_[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    datagram_[0] = 0x00;  // the two leading bytes, as the drone sends them
    datagram_[1] = 0x00;
  }

  // `count` datagrams `periodNs` apart, sleeping to each absolute deadline
  // (no spinning: the sender must not take a CPU from the relay).
  Sent Paced(std::uint32_t phase, std::uint64_t count, std::int64_t periodNs) {
    Sent s;
    s.start = MonotonicNs();
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::int64_t deadline = s.start + static_cast<std::int64_t>(i) * periodNs;
      SleepUntil(deadline);
      if (one(phase, s.count)) {
        ++s.count;
      } else {
        ++s.failed;
      }
    }
    s.end = MonotonicNs();
    return s;
  }

  // As fast as sendto() goes, for `durationNs`.
  Sent Flood(std::uint32_t phase, std::int64_t durationNs) {
    Sent s;
    s.start = MonotonicNs();
    const std::int64_t stop = s.start + durationNs;
    for (;;) {
      if (one(phase, s.count)) {
        ++s.count;
      } else {
        ++s.failed;
      }
      if ((s.count & 63) == 0 && MonotonicNs() >= stop) break;
    }
    s.end = MonotonicNs();
    return s;
  }

 private:
  bool one(std::uint32_t phase, std::uint64_t seq) {
    std::uint8_t* p = datagram_.data() + bench::kLeadSize;
    bench::Put(p + bench::kMagicAt, bench::kFrameMagic);
    bench::Put(p + bench::kPhaseAt, phase);
    bench::Put(p + bench::kSeqAt, seq);
    bench::Put(p + bench::kTrailerAt, seq ^ bench::kTrailerKey);
    bench::Put(p + bench::kSendAt, MonotonicNs());
    return drone_.SendVideo(datagram_.data());
  }

  FakeDrone& drone_;
  std::array<std::uint8_t, bench::kDatagramSize> datagram_{};
};

// --------------------------------------------------------------- busy loops

// The other work of a user's machine, at its worst: one process that spins
// on each CPU the relays use, at nice 0, pinned there so that the scheduler
// cannot move it out of the relay's way. Each ends with this process too
// (PR_SET_PDEATHSIG), should the run die before it ends them.
class BusyLoops {
 public:
  explicit BusyLoops(const cpu_set_t& cpus) {
    const pid_t parent = ::getpid();
    start_ = MonotonicNs();
    for (int cpu : CpusOf(cpus)) {
      const pid_t pid = ::fork();
      if (pid < 0) {
        end();
        throw RunError(std::string("fork of a busy loop: ") + std::strerror(errno));
      }
      if (pid == 0) {
        // Only async-signal-safe calls after the fork.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != parent) ::_exit(0);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(cpu), &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(127);
        ::setpriority(PRIO_PROCESS, 0, 0);
        ::prctl(PR_SET_NAME, "bench busy", 0, 0, 0);
        volatile std::uint64_t spins = 0;
        for (;;) spins = spins + 1;
      }
      Loop l;
      l.pid = pid;
      l.cpu = cpu;
      loops_.push_back(l);
      if (::clock_getcpuclockid(pid, &loops_.back().clock) != 0) {
        end();
        throw RunError("clock_getcpuclockid failed for a busy loop");
      }
    }
    // Every loop spinning on its CPU before the first round starts.
    const std::int64_t until = MonotonicNs() + 5 * kSec;
    for (auto& l : loops_) {
      while (cpuNs(l) < 10 * kMs) {
        if (MonotonicNs() > until) {
          end();
          throw RunError("a busy loop did not get going on CPU " + std::to_string(l.cpu));
        }
        SleepNs(kMs);
      }
      l.nice = std::atoi(StatField(l.pid, 19).c_str());
    }
  }
  ~BusyLoops() { end(); }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  struct Facts {
    int count = 0;
    std::string nices;        // the distinct nice values the loops ran at
    double minShare = 0;      // the least of the loops' CPU time over the time they ran
    double medianShare = 0;
  };

  // Ends them, and tells what share of a CPU each had.
  Facts End() {
    Facts f;
    f.count = static_cast<int>(loops_.size());
    const std::int64_t wall = MonotonicNs() - start_;
    std::vector<double> shares;
    std::vector<int> nices;
    for (const auto& l : loops_) {
      shares.push_back(static_cast<double>(cpuNs(l)) / static_cast<double>(std::max<std::int64_t>(1, wall)));
      if (std::find(nices.begin(), nices.end(), l.nice) == nices.end()) nices.push_back(l.nice);
    }
    for (int n : nices) {
      if (!f.nices.empty()) f.nices += ',';
      f.nices += std::to_string(n);
    }
    std::sort(shares.begin(), shares.end());
    if (!shares.empty()) {
      f.minShare = shares.front();
      f.medianShare = shares[shares.size() / 2];
    }
    end();
    return f;
  }

 private:
  struct Loop {
    pid_t pid = -1;
    int cpu = 0;
    int nice = 0;
    clockid_t clock{};
  };

  static std::int64_t cpuNs(const Loop& l) {
    timespec ts{};
    if (::clock_gettime(l.clock, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * kSec + ts.tv_nsec;
  }

  void end() {
    for (const auto& l : loops_) ::kill(l.pid, SIGKILL);
    for (const auto& l : loops_) ::waitpid(l.pid, nullptr, 0);
    loops_.clear();
  }

  std::int64_t start_ = 0;
  std::vector<Loop> loops_;
};

// ------------------------------------------------------------ player report

struct Report {
  bench::ReportHeader head{};
  std::string argv;
  std::vector<bench::Record> records;
};

Report ReadReport(const std::string& path) {
  std::string raw = ReadFile(path);
  Report r;
  if (raw.size() < sizeof r.head) throw RunError("player report too short: " + path);
  std::memcpy(&r.head, raw.data(), sizeof r.head);
  if (std::memcmp(r.head.magic, bench::kReportMagic, sizeof r.head.magic) != 0) {
    throw RunError("player report has no magic: " + path);
  }
  const std::size_t argvAt = sizeof r.head;
  const std::size_t recAt = argvAt + r.head.argvBytes;
  if (raw.size() != recAt + r.head.frames * sizeof(bench::Record)) {
    throw RunError("player report has the wrong size: " + path);
  }
  r.argv = raw.substr(argvAt, r.head.argvBytes);
  r.records.resize(r.head.frames);
  std::memcpy(r.records.data(), raw.data() + recAt, r.head.frames * sizeof(bench::Record));
  return r;
}

std::vector<bench::StageEntry> ReadStages(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t head[2] = {0, 0};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) throw RunError("no stage file: " + path);
  const std::uint64_t n = std::min(head[0], bench::kStageCapacity);
  std::vector<bench::StageEntry> out(n);
  if (!in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n * sizeof(bench::StageEntry)))) {
    throw RunError("short stage file: " + path);
  }
  return out;
}

// -------------------------------------------------------------------- rounds

enum class Kind { Program, Bare };
const char* KindName(Kind k) { return k == Kind::Program ? "drone-video" : "bare relay"; }

// Quiet: the relay at the run's --nice on a machine left alone. Contended:
// the relay at nice 0 beside the busy loops.
enum class Load { Quiet, Contended };
const char* LoadName(Load l) { return l == Load::Quiet ? "quiet" : "contended"; }

struct PhaseResult {
  Sent sent;
  std::uint64_t received = 0, distinct = 0, duplicates = 0, reordered = 0;
  std::vector<std::int64_t> latencyNs;
  std::int64_t firstRecv = 0, lastRecv = 0;
  std::int64_t cpuNs = 0;      // the relay's CPU over the phase's window
  std::int64_t windowNs = 0;   // from the first send to the end of the drain
  long ticks = 0;              // the same from /proc/<pid>/stat
  long switches = 0;           // context switches over the window
  long socketDrops = 0;        // /proc/net/udp drops over the window
  ThreadsByName threads;       // the relay's threads over the window

  std::uint64_t Lost() const { return sent.count - distinct; }
  double DeliveredRate() const {
    if (received < 2 || lastRecv <= firstRecv) return 0;
    return static_cast<double>(received - 1) * 1e9 / static_cast<double>(lastRecv - firstRecv);
  }
};

struct RoundResult {
  Kind kind = Kind::Program;
  Load load = Load::Quiet;
  int round = 0;
  std::string relayNice = "?", playerNice = "?";  // as /proc showed them once the link was up
  int answers = 0;
  std::int64_t linkUpNs = 0;  // from the start to port 6038 bound
  std::int64_t idleNs = 0, idleCpuNs = 0;
  long idleTicks = 0, idleSwitches = 0;
  ThreadsByName idleThreads;
  double othersCpus = 0;  // busy CPUs of benchCpus during idle (others' load; the busy loops)
  long threads = 0;
  PhaseResult phase[bench::kPhaseCount];
  std::vector<std::int64_t> stickIntervals;       // over idle + slow
  std::vector<std::int64_t> floodStickIntervals;  // over fast + flood
  FakeDrone::Counts counts;
  std::string playerArgv;
  std::uint64_t badBytes = 0, badFrames = 0, tailBytes = 0;
  std::vector<std::string> anomalies;  // unexpected lines on the relay's stdout
  std::vector<bench::StageEntry> stages;  // probe rounds only
  // Probe rounds: per datagram, the send to the relay's recvfrom() return,
  // from there to its write() of the payload, the write() itself, the
  // write's start to the player's read, and the whole way.
  struct Stages {
    std::vector<std::int64_t> toRelay, inRelay, inWrite, toPlayer, total;
  } stage[bench::kPhaseCount];
  int exitStatus = -1;

  // The idle phase's CPU and context switches per ns of wall time.
  double IdleCpuRate() const {
    return idleNs > 0 ? static_cast<double>(idleCpuNs) / static_cast<double>(idleNs) : 0;
  }
  double IdleSwitchRate() const {
    return idleNs > 0 ? static_cast<double>(idleSwitches) / static_cast<double>(idleNs) : 0;
  }
  // The slow phase's CPU (context switches) less the idle cost at `rate`
  // over as long.
  double NetCpuNs(double rate) const {
    const PhaseResult& s = phase[bench::kPhaseSlow];
    return static_cast<double>(s.cpuNs) - rate * static_cast<double>(s.windowNs);
  }
  double NetSwitches(double rate) const {
    const PhaseResult& s = phase[bench::kPhaseSlow];
    return static_cast<double>(s.switches) - rate * static_cast<double>(s.windowNs);
  }
};

std::vector<std::int64_t> Intervals(const std::vector<std::int64_t>& times) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}

void Reap() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

int WaitExit(pid_t pid, std::int64_t timeoutNs) {
  const std::int64_t until = MonotonicNs() + timeoutNs;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (MonotonicNs() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    SleepNs(5 * kMs);
  }
}

class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)), sender_(drone_) {}

  RoundResult Run(Kind kind, Load load, int round, bool probe = false) {
    RoundResult r;
    r.kind = kind;
    r.load = load;
    r.round = round;
    char tmpl[] = "/tmp/drone-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) throw RunError(std::string("mkdtemp: ") + std::strerror(errno));
    const std::string dir = tmpl;
    const std::string report = dir + "/player.report";
    std::filesystem::copy_file(s_.player, dir + "/mplayer");
    ::chmod((dir + "/mplayer").c_str(), 0755);
    ::setenv("BENCH_PLAYER_REPORT", report.c_str(), 1);

    if (VideoSocket().bound) throw RunError("UDP port 6038 is taken before the round");
    drone_.Reset();
    const std::int64_t t0 = MonotonicNs();
    const std::string stageFile = dir + "/stages";
    std::vector<std::string> env;
    if (probe) env = {"LD_PRELOAD=" + s_.probe, "BENCH_STAGE_FILE=" + stageFile};
    Child c = Spawn(kind == Kind::Program ? s_.program : s_.bare, dir, env,
                    load == Load::Contended ? std::optional<int>(0) : std::nullopt);
    try {
      bringUp(kind, c, r);
      r.linkUpNs = MonotonicNs() - t0;
      r.relayNice = StatField(c.pid, 19);
      for (pid_t p : ChildrenOf(c.pid)) {
        if (ReadFile("/proc/" + std::to_string(p) + "/comm") == "mplayer\n") r.playerNice = StatField(p, 19);
      }
      measure(kind, c, r);
    } catch (...) {
      ::kill(c.pid, SIGKILL);
      WaitExit(c.pid, kSec);
      c.out.reset();
      c.err.reset();
      Reap();
      throw;
    }

    // Lines on the relay's stdout other than "Connected" say that something
    // went wrong while it ran (a failed write to the player, say).
    for (const auto& l : c.out->Lines()) {
      if (l != "Connected" && l != "ready") r.anomalies.push_back(l);
    }
    r.counts = drone_.GetCounts();
    ::kill(c.pid, SIGINT);
    r.exitStatus = WaitExit(c.pid, 5 * kSec);
    c.out.reset();
    c.err.reset();

    // The player, orphaned and handed to this process (a subreaper), sees
    // the end of its input and writes its report.
    const std::int64_t until = MonotonicNs() + 10 * kSec;
    while (::access(report.c_str(), R_OK) != 0) {
      Reap();
      if (MonotonicNs() > until) throw RunError("the player wrote no report in " + dir);
      SleepNs(5 * kMs);
    }
    Reap();
    Report rep = ReadReport(report);
    if (!s_.keep.empty()) {
      const std::string base = s_.keep + "/" + (kind == Kind::Program ? "program" : "bare") + "-" +
                               LoadName(load) + "-" + std::to_string(round) + (probe ? "-probe" : "");
      std::filesystem::create_directories(s_.keep);
      std::filesystem::copy_file(report, base + ".report", std::filesystem::copy_options::overwrite_existing);
      if (probe) {
        std::filesystem::copy_file(stageFile, base + ".stages", std::filesystem::copy_options::overwrite_existing);
      }
    }
    if (probe) {
      r.stages = ReadStages(stageFile);
      splitStages(rep, r);
    }
    std::filesystem::remove_all(dir);
    digest(rep, r);
    return r;
  }

 private:
  void bringUp(Kind kind, Child& c, RoundResult& r) {
    if (kind == Kind::Program) {
      if (!c.err->WaitFor("Starting work...", 10 * kSec)) {
        throw RunError("drone-video never logged \"Starting work...\"");
      }
      SleepNs(50 * kMs);  // lets the work function register its handlers
      for (;;) {
        drone_.Answer();
        ++r.answers;
        if (c.out->WaitFor("Connected", 250 * kMs)) break;
        if (r.answers >= 20) throw RunError("drone-video never printed \"Connected\"");
      }
    } else if (!c.out->WaitFor("ready", 10 * kSec)) {
      throw RunError("the bare relay never printed \"ready\"");
    }
    const std::int64_t until = MonotonicNs() + 5 * kSec;
    while (!VideoSocket().bound) {
      if (MonotonicNs() > until) throw RunError("nothing bound UDP port 6038");
      SleepNs(2 * kMs);
    }
    // A few datagrams first, so that no phase pays for first-use costs.
    r.phase[bench::kPhaseWarmup].sent = sender_.Paced(bench::kPhaseWarmup, 50, kSec / 350);
    SleepNs(s_.drainNs);
  }

  // Runs `send`, then waits `drainNs`; notes the relay's costs over it all.
  template <class Send>
  void window(Child& c, PhaseResult& p, Send send) {
    const std::int64_t cpu0 = CpuNs(c);
    const long ticks0 = StatTicks(c.pid);
    const ThreadTable th0 = Threads(c.pid);
    const long drops0 = VideoSocket().drops;
    const std::int64_t t0 = MonotonicNs();
    p.sent = send();
    SleepUntil(p.sent.end + s_.drainNs);
    p.windowNs = MonotonicNs() - t0;
    p.cpuNs = CpuNs(c) - cpu0;
    p.ticks = StatTicks(c.pid) - ticks0;
    p.threads = Delta(th0, Threads(c.pid));
    p.switches = TotalSwitches(p.threads);
    p.socketDrops = VideoSocket().drops - drops0;
  }

  void measure(Kind kind, Child& c, RoundResult& r) {
    const auto slowCount = static_cast<std::uint64_t>(s_.slowRate * static_cast<double>(s_.slowNs) / 1e9);
    const auto slowPeriod = static_cast<std::int64_t>(1e9 / s_.slowRate);
    const auto fastCount = static_cast<std::uint64_t>(s_.fastRate * static_cast<double>(s_.fastNs) / 1e9);
    const auto fastPeriod = static_cast<std::int64_t>(1e9 / s_.fastRate);
    r.threads = static_cast<long>(Threads(c.pid).size());

    // Idle, as long as the slow phase's window will be.
    const std::int64_t idleStart = MonotonicNs();
    const std::int64_t cpu0 = CpuNs(c);
    const long ticks0 = StatTicks(c.pid);
    const ThreadTable th0 = Threads(c.pid);
    const MachineTicks m0 = Machine();
    SleepUntil(idleStart + s_.slowNs + s_.drainNs);
    r.idleNs = MonotonicNs() - idleStart;
    r.othersCpus = BusyCpus(m0, Machine());
    r.idleCpuNs = CpuNs(c) - cpu0;
    r.idleTicks = StatTicks(c.pid) - ticks0;
    r.idleThreads = Delta(th0, Threads(c.pid));
    r.idleSwitches = TotalSwitches(r.idleThreads);

    window(c, r.phase[bench::kPhaseSlow],
           [&] { return sender_.Paced(bench::kPhaseSlow, slowCount, slowPeriod); });
    const std::int64_t fastStart = MonotonicNs();
    window(c, r.phase[bench::kPhaseFast],
           [&] { return sender_.Paced(bench::kPhaseFast, fastCount, fastPeriod); });
    window(c, r.phase[bench::kPhaseFlood], [&] { return sender_.Flood(bench::kPhaseFlood, s_.floodNs); });
    const std::int64_t floodEnd = MonotonicNs();

    if (kind == Kind::Program) {
      r.stickIntervals = Intervals(drone_.StickTimes(idleStart, idleStart + s_.stickWindowNs));
      r.floodStickIntervals = Intervals(drone_.StickTimes(fastStart, floodEnd));
    }
  }

  static void splitStages(const Report& rep, RoundResult& r) {
    for (std::uint32_t ph : {bench::kPhaseSlow, bench::kPhaseFast, bench::kPhaseFlood}) {
      const std::size_t n = r.phase[ph].sent.count;
      std::vector<std::int64_t> send(n, -1), got(n, -1), w0(n, -1), w1(n, -1), play(n, -1);
      for (const auto& rec : rep.records) {
        if (rec.phase == ph && rec.seq < n && play[rec.seq] < 0) {
          play[rec.seq] = rec.recvNs;
          send[rec.seq] = rec.sendNs;
        }
      }
      for (const auto& e : r.stages) {
        if (e.phase != ph || e.seq >= n) continue;
        if (e.kind == bench::kStageReceived && got[e.seq] < 0) got[e.seq] = e.t0;
        if (e.kind == bench::kStageWritten && w0[e.seq] < 0) {
          w0[e.seq] = e.t0;
          w1[e.seq] = e.t1;
        }
      }
      auto& st = r.stage[ph];
      for (std::size_t i = 0; i < n; ++i) {
        if (send[i] < 0 || got[i] < 0 || w0[i] < 0 || play[i] < 0) continue;
        st.toRelay.push_back(got[i] - send[i]);
        st.inRelay.push_back(w0[i] - got[i]);
        st.inWrite.push_back(w1[i] - w0[i]);
        st.toPlayer.push_back(play[i] - w0[i]);
        st.total.push_back(play[i] - send[i]);
      }
    }
  }

  void digest(const Report& rep, RoundResult& r) {
    r.playerArgv = rep.argv;
    r.badBytes = rep.head.badBytes;
    r.badFrames = rep.head.badFrames;
    r.tailBytes = rep.head.tailBytes;
    std::vector<std::vector<bool>> seen(bench::kPhaseCount);
    std::vector<std::int64_t> maxSeq(bench::kPhaseCount, -1);
    for (std::uint32_t ph = 0; ph < bench::kPhaseCount; ++ph) {
      seen[ph].assign(r.phase[ph].sent.count, false);
    }
    for (const auto& rec : rep.records) {
      if (rec.phase >= bench::kPhaseCount) {
        ++r.badFrames;
        continue;
      }
      PhaseResult& p = r.phase[rec.phase];
      ++p.received;
      if (rec.seq < seen[rec.phase].size()) {
        if (seen[rec.phase][rec.seq]) {
          ++p.duplicates;
        } else {
          seen[rec.phase][rec.seq] = true;
          ++p.distinct;
        }
      }
      if (static_cast<std::int64_t>(rec.seq) < maxSeq[rec.phase]) ++p.reordered;
      maxSeq[rec.phase] = std::max<std::int64_t>(maxSeq[rec.phase], rec.seq);
      p.latencyNs.push_back(rec.recvNs - rec.sendNs);
      if (p.firstRecv == 0) p.firstRecv = rec.recvNs;
      p.lastRecv = rec.recvNs;
    }
  }

  Settings s_;
  FakeDrone drone_;
  Sender sender_;
};

// ------------------------------------------------------------------- report

double Percentile(std::vector<std::int64_t> v, double q) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return static_cast<double>(v[rank - 1]);
}

double Mean(const std::vector<std::int64_t>& v) {
  if (v.empty()) return std::nan("");
  return static_cast<double>(std::accumulate(v.begin(), v.end(), std::int64_t{0})) /
         static_cast<double>(v.size());
}

double Median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Summary {
  std::uint64_t slowSent = 0, slowLost = 0, fastSent = 0, fastLost = 0;
  std::uint64_t slowDup = 0, slowReord = 0, fastDup = 0, fastReord = 0, floodDup = 0, floodReord = 0;
  long fastDrops = 0, floodDrops = 0;
  std::vector<std::int64_t> slowLat, fastLat;
  // Per round: the slow phase's CPU, context switches and window, and the
  // idle phase's rates; the net figures are made from them once all rounds
  // are in (see IdleCpuRate).
  std::vector<double> slowCpuNs, slowSwitches, slowWindows, slowDistinct;
  std::vector<double> idleCpuRates, idleSwitchRates;
  std::uint64_t slowDelivered = 0;
  std::int64_t idleCpuNs = 0, idleNs = 0;
  long slowTicks = 0, idleTicks = 0;
  std::vector<double> floodRates, floodOffered, floodCpuPer;
  std::vector<std::int64_t> sticks, floodSticks;
  std::uint64_t framing = 0;
  std::vector<std::string> anomalies;
  std::vector<int> exits;
  std::vector<std::string> argv;
  ThreadsByName slowThreads, idleThreads, floodThreads;
  std::int64_t slowWindowNs = 0, floodWindowNs = 0, floodSendNs = 0;
  std::uint64_t floodDelivered = 0;
  std::vector<double> others;

  void Add(const RoundResult& r) {
    const PhaseResult& s = r.phase[bench::kPhaseSlow];
    const PhaseResult& f = r.phase[bench::kPhaseFast];
    const PhaseResult& x = r.phase[bench::kPhaseFlood];
    slowSent += s.sent.count;
    slowLost += s.Lost();
    slowDup += s.duplicates;
    slowReord += s.reordered;
    fastSent += f.sent.count;
    fastLost += f.Lost();
    fastDup += f.duplicates;
    fastReord += f.reordered;
    floodDup += x.duplicates;
    floodReord += x.reordered;
    fastDrops += f.socketDrops;
    floodDrops += x.socketDrops;
    slowLat.insert(slowLat.end(), s.latencyNs.begin(), s.latencyNs.end());
    fastLat.insert(fastLat.end(), f.latencyNs.begin(), f.latencyNs.end());
    if (s.distinct) {
      slowCpuNs.push_back(static_cast<double>(s.cpuNs));
      slowSwitches.push_back(static_cast<double>(s.switches));
      slowWindows.push_back(static_cast<double>(s.windowNs));
      slowDistinct.push_back(static_cast<double>(s.distinct));
    }
    idleCpuRates.push_back(r.IdleCpuRate());
    idleSwitchRates.push_back(r.IdleSwitchRate());
    slowDelivered += s.distinct;
    idleCpuNs += r.idleCpuNs;
    idleNs += r.idleNs;
    slowTicks += s.ticks;
    idleTicks += r.idleTicks;
    floodRates.push_back(x.DeliveredRate());
    floodOffered.push_back(static_cast<double>(x.sent.count) * 1e9 /
                           static_cast<double>(std::max<std::int64_t>(1, x.sent.end - x.sent.start)));
    floodCpuPer.push_back(x.received ? static_cast<double>(x.cpuNs) / static_cast<double>(x.received) : 0);
    sticks.insert(sticks.end(), r.stickIntervals.begin(), r.stickIntervals.end());
    floodSticks.insert(floodSticks.end(), r.floodStickIntervals.begin(), r.floodStickIntervals.end());
    framing += r.badBytes + r.badFrames + r.tailBytes;
    for (std::uint32_t ph = 0; ph < bench::kPhaseCount; ++ph) {
      framing += r.phase[ph].received - r.phase[ph].distinct - r.phase[ph].duplicates;  // out of range
    }
    anomalies.insert(anomalies.end(), r.anomalies.begin(), r.anomalies.end());
    exits.push_back(r.exitStatus);
    argv.push_back(r.playerArgv);
    for (const auto& [n, t] : s.threads) slowThreads[n] += t;
    for (const auto& [n, t] : r.idleThreads) idleThreads[n] += t;
    for (const auto& [n, t] : x.threads) floodThreads[n] += t;
    slowWindowNs += s.windowNs;
    floodWindowNs += x.windowNs;
    floodSendNs += x.sent.end - x.sent.start;
    floodDelivered += x.received;
    others.push_back(r.othersCpus);
  }
  // The idle cost subtracted from every round: the median of the rounds'
  // idle phases. One idle phase disturbed by other load can read several
  // times the others, and subtracting it from its own round alone would
  // turn that round's figure into nonsense (even below zero).
  double IdleCpuRate() const { return idleCpuRates.empty() ? 0 : Median(idleCpuRates); }
  double IdleSwitchRate() const { return idleSwitchRates.empty() ? 0 : Median(idleSwitchRates); }
  // The median of the rounds: one round on a busy machine can cost several
  // times another, and a sum would follow the worst.
  double CpuPerDatagramNs() const {
    std::vector<double> per = CpuPerDatagramByRound();
    return per.empty() ? std::nan("") : Median(per);
  }
  // The least of the rounds: other load on the machine only ever adds CPU
  // time, so the best round is the closest to the relay's own cost.
  double BestCpuPerDatagramNs() const {
    std::vector<double> per = CpuPerDatagramByRound();
    return per.empty() ? std::nan("") : *std::min_element(per.begin(), per.end());
  }
  double PooledCpuPerDatagramNs() const { return Pooled(slowCpuNs, IdleCpuRate()); }
  double SwitchesPerDatagram() const { return Pooled(slowSwitches, IdleSwitchRate()); }

 private:
  std::vector<double> CpuPerDatagramByRound() const {
    std::vector<double> per;
    for (std::size_t i = 0; i < slowCpuNs.size(); ++i) {
      per.push_back((slowCpuNs[i] - IdleCpuRate() * slowWindows[i]) / slowDistinct[i]);
    }
    return per;
  }
  double Pooled(const std::vector<double>& slow, double idleRate) const {
    double net = 0, n = 0;
    for (std::size_t i = 0; i < slow.size(); ++i) {
      net += slow[i] - idleRate * slowWindows[i];
      n += slowDistinct[i];
    }
    return n > 0 ? net / n : std::nan("");
  }
};

std::string Fmt(const char* fmt, ...) {
  char buf[256];
  std::va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

std::string Us(double ns) { return std::isnan(ns) ? "-" : Fmt("%.1f", ns / 1e3); }
std::string Ms(double ns) { return std::isnan(ns) ? "-" : Fmt("%.2f", ns / 1e6); }
std::string Ratio(double a, double b) { return (b > 0 && !std::isnan(a)) ? Fmt("%.2f", a / b) : "-"; }

// The rounds of one load: drone-video's and the bare relay's.
struct Pair {
  Summary prog, bare;
  Summary& Of(Kind k) { return k == Kind::Program ? prog : bare; }
  const Summary& Of(Kind k) const { return k == Kind::Program ? prog : bare; }
};

// One figure of one load: drone-video's, the bare relay's, their ratio, the
// target and whether it holds.
struct Cells {
  std::string prog, bare, ratio, target, verdict;
};

// A row of the results: the quiet figure, and beside it the contended one.
void Row(const std::string& what, const Cells& quiet, const Cells& busy = {}) {
  std::printf("%-42s %12s %12s %6s  %-10s %-6s | %12s %12s %6s  %-10s %s\n", what.c_str(), quiet.prog.c_str(),
              quiet.bare.c_str(), quiet.ratio.c_str(), quiet.target.c_str(), quiet.verdict.c_str(),
              busy.prog.c_str(), busy.bare.c_str(), busy.ratio.c_str(), busy.target.c_str(),
              busy.verdict.c_str());
}

void PrintRounds(const std::vector<RoundResult>& rounds, const Pair& quiet, const Pair& contended) {
  std::printf("\nRounds, in the order run (latency in us; CPU net of the relay's median idle CPU in "
              "rounds of its load; nice: the relay's / its player's):\n");
  std::printf("%-12s %-9s %5s %7s %4s %5s %6s %6s %7s %7s %8s %8s %6s %9s %9s %10s %10s %8s\n", "relay", "load",
              "round", "nice", "ans", "others", "thr", "idleCPU", "350loss", "350med", "350p99", "CPU/dg", "sw/dg",
              "10k loss", "10k drops", "flood/s", "offered/s", "floodCPU");
  for (const auto& r : rounds) {
    const PhaseResult& s = r.phase[bench::kPhaseSlow];
    const PhaseResult& f = r.phase[bench::kPhaseFast];
    const PhaseResult& x = r.phase[bench::kPhaseFlood];
    const double offered = static_cast<double>(x.sent.count) * 1e9 /
                           static_cast<double>(std::max<std::int64_t>(1, x.sent.end - x.sent.start));
    const Summary& mine = (r.load == Load::Quiet ? quiet : contended).Of(r.kind);
    std::printf("%-12s %-9s %5d %7s %4d %5.1f %6ld %6.1f%% %7llu %7s %8s %8s %6.2f %9llu %9ld %10.0f %10.0f %8s\n",
                KindName(r.kind), LoadName(r.load), r.round, (r.relayNice + "/" + r.playerNice).c_str(), r.answers,
                r.othersCpus, r.threads, 100.0 * static_cast<double>(r.idleCpuNs) / static_cast<double>(r.idleNs),
                static_cast<unsigned long long>(s.Lost()), Us(Percentile(s.latencyNs, 0.5)).c_str(),
                Us(Percentile(s.latencyNs, 0.99)).c_str(),
                Us(s.distinct ? r.NetCpuNs(mine.IdleCpuRate()) / static_cast<double>(s.distinct)
                              : std::nan("")).c_str(),
                s.distinct ? r.NetSwitches(mine.IdleSwitchRate()) / static_cast<double>(s.distinct) : std::nan(""),
                static_cast<unsigned long long>(f.Lost()), f.socketDrops, x.DeliveredRate(), offered,
                Us(x.received ? static_cast<double>(x.cpuNs) / static_cast<double>(x.received) : std::nan("")).c_str());
  }
}

// Where each relay's time goes, thread by thread, over all its rounds.
void PrintThreads(const std::string& who, const Summary& m) {
  std::printf("\n%s, per thread (summed over rounds; at 350/s net of the thread's idle cost):\n", who.c_str());
  std::printf("  %-16s %3s | %12s %11s %9s %13s | %12s %10s %13s %11s\n", "thread", "n", "350/s CPU/dg",
              "switch/dg", "forced/dg", "run-wait/dg", "flood CPU/dg", "CPU busy", "run-wait/dg", "switch/dg");
  const double slowN = static_cast<double>(m.slowDelivered);
  const double floodN = static_cast<double>(m.floodDelivered);
  const double scale = m.idleNs > 0 ? static_cast<double>(m.slowWindowNs) / static_cast<double>(m.idleNs) : 0;
  for (const auto& [name, slow] : m.slowThreads) {
    if (slow.cpuNs == 0 && slow.switches == 0) continue;  // a thread that never ran
    ThreadFacts idle;
    if (auto it = m.idleThreads.find(name); it != m.idleThreads.end()) idle = it->second;
    ThreadFacts flood;
    if (auto it = m.floodThreads.find(name); it != m.floodThreads.end()) flood = it->second;
    const double cpu = (static_cast<double>(slow.cpuNs) - static_cast<double>(idle.cpuNs) * scale) / slowN;
    const double sw = (static_cast<double>(slow.switches) - static_cast<double>(idle.switches) * scale) / slowN;
    const double wait = (static_cast<double>(slow.waitNs) - static_cast<double>(idle.waitNs) * scale) / slowN;
    const double forced = (static_cast<double>(slow.forced) - static_cast<double>(idle.forced) * scale) / slowN;
    std::printf("  %-16s %3d | %12s %11.2f %9.2f %13s | %12s %9.0f%% %13s %11.2f\n", name.c_str(), slow.count,
                Us(cpu).c_str(), sw, forced, Us(wait).c_str(), Us(static_cast<double>(flood.cpuNs) / floodN).c_str(),
                100.0 * static_cast<double>(flood.cpuNs) / static_cast<double>(m.floodSendNs),
                Us(static_cast<double>(flood.waitNs) / floodN).c_str(),
                static_cast<double>(flood.switches) / floodN);
  }
}

// The probe rounds: where the latency of one datagram goes.
void PrintStages(const RoundResult& prog, const RoundResult& bare) {
  std::printf("\nStage breakdown, one diagnostic round each with the stage probe loaded "
              "(not counted in the targets), median / p99 in us:\n");
  const char* names[] = {"send -> relay's recvfrom() returns", "recvfrom() -> write() of the payload",
                         "write() itself", "write() start -> player's read returns",
                         "send -> player (whole way)"};
  for (std::uint32_t ph : {bench::kPhaseSlow, bench::kPhaseFast, bench::kPhaseFlood}) {
    const char* title = ph == bench::kPhaseSlow ? "350/s" : ph == bench::kPhaseFast ? "10000/s" : "flood";
    std::printf("  %-40s %22s %22s   (%s; %zu and %zu datagrams seen at every stage)\n", title,
                "drone-video", "bare relay", title, prog.stage[ph].total.size(), bare.stage[ph].total.size());
    const RoundResult::Stages* st[2] = {&prog.stage[ph], &bare.stage[ph]};
    for (int k = 0; k < 5; ++k) {
      std::string cell[2];
      for (int j = 0; j < 2; ++j) {
        const auto& v = k == 0 ? st[j]->toRelay : k == 1 ? st[j]->inRelay : k == 2 ? st[j]->inWrite
                        : k == 3 ? st[j]->toPlayer : st[j]->total;
        cell[j] = Us(Percentile(v, 0.5)) + " / " + Us(Percentile(v, 0.99));
      }
      std::printf("    %-38s %22s %22s\n", names[k], cell[0].c_str(), cell[1].c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  bool quick = false;
  bool stages = true;  // also a diagnostic round of each with the stage probe
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "--program") s.program = next();
    else if (a == "--bare") s.bare = next();
    else if (a == "--player") s.player = next();
    else if (a == "--rounds") s.rounds = std::atoi(next().c_str());
    else if (a == "--contended-rounds") s.contendedRounds = std::atoi(next().c_str());
    else if (a == "--quick") quick = true;
    else if (a == "--probe") s.probe = next();
    else if (a == "--no-stages") stages = false;
    else if (a == "--nice") s.nice = std::atoi(next().c_str());
    else if (a == "--keep") s.keep = next();
    else Die("unknown argument %s (use --program P --bare B --player C [--probe SO] [--rounds N] [--contended-rounds N] [--quick] [--no-stages] [--nice N] [--keep DIR])", a.c_str());
  }
  if (s.program.empty() || s.bare.empty() || s.player.empty()) {
    Die("usage: relay_bench --program PATH --bare PATH --player PATH [--rounds N] [--contended-rounds N] [--quick]");
  }
  for (auto* p : {&s.program, &s.bare, &s.player}) {
    *p = std::filesystem::absolute(*p).string();
    if (::access(p->c_str(), X_OK) != 0) Die("%s: not an executable", p->c_str());
  }
  if (stages) {
    if (s.probe.empty()) Die("the diagnostic rounds need --probe PATH (the stage probe library), or give --no-stages");
    s.probe = std::filesystem::absolute(s.probe).string();
    if (::access(s.probe.c_str(), R_OK) != 0) Die("%s: no such library", s.probe.c_str());
  }
  if (quick) {
    s.rounds = 1;
    s.contendedRounds = 1;
    s.slowNs = 1 * kSec;
    s.fastNs = kSec / 2;
    s.floodNs = kSec / 2;
    s.stickWindowNs = 2 * kSec;
  }
  if (s.rounds < 1) Die("--rounds must be at least 1");
  if (s.contendedRounds < 1) Die("--contended-rounds must be at least 1");

  RequirePrivateNetwork();
  // Before any thread starts: every thread and child inherits it.
  std::string niceNote = Fmt("nice %d", s.nice);
  errno = 0;
  if (::setpriority(PRIO_PROCESS, 0, s.nice) != 0) {
    niceNote = Fmt("nice %d (could not set nice %d: %s)", ::getpriority(PRIO_PROCESS, 0), s.nice,
                   std::strerror(errno));
  }
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // The sender and the fake drone get a CPU of their own and the relays the
  // rest, as a drone's datagrams come in through a network card and not from
  // a process that competes for the relay's CPUs. Set before any thread.
  if (::sched_getaffinity(0, sizeof benchCpus, &benchCpus) != 0) {
    Die("sched_getaffinity: %s", std::strerror(errno));
  }
  relayCpus = benchCpus;
  std::string cpuNote = Fmt("not split (fewer than 4 CPUs): the harness, the relays, their players and the "
                            "busy loops share CPUs %s", CpuListText(benchCpus).c_str());
  if (CPU_COUNT(&benchCpus) >= 4) {
    const int last = CpusOf(benchCpus).back();
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(static_cast<std::size_t>(last), &mine);
    cpu_set_t others = benchCpus;
    CPU_CLR(static_cast<std::size_t>(last), &others);
    if (::sched_setaffinity(0, sizeof mine, &mine) == 0) {
      relayCpus = others;
      relayCpusSet = true;
      cpuNote = Fmt("sender and fake drone on CPU %d, relays, players and busy loops on the other %d (%s)", last,
                    CPU_COUNT(&relayCpus), CpuListText(relayCpus).c_str());
    } else {
      cpuNote = Fmt("not split (could not pin the harness to CPU %d: %s): all share CPUs %s", last,
                    std::strerror(errno), CpuListText(benchCpus).c_str());
    }
  }
  const CacheFacts cache = SharedCache(relayCpus);
  const double quietSatFloor = cache.shared ? 0.3 : 0.8;
  const std::string cacheNote =
      cache.shared ? "the relays' CPUs share a cache (" + cache.which + ")"
      : cache.reported
          ? std::string("no shared cache reported (each cache of level 2 or more serves one of the relays' CPUs)")
          : std::string("no shared cache reported (no cache information under /sys/devices/system/cpu/cpu*/cache)");
  // Sleeps to each send's deadline end close to it.
  ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  // The player outlives the relay that starts it; as a subreaper this
  // process inherits and reaps it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  utsname u{};
  ::uname(&u);
  std::printf("relay benchmark: %s against a bare relay; quiet: %d round(s) each, then contended: %d round(s) "
              "each, alternating in each\n",
              s.program.c_str(), s.rounds, s.contendedRounds);
  auto sysctl = [](const char* path) {
    std::string v = ReadFile(path);
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v.empty() ? std::string("?") : v;
  };
  std::printf("machine: %s %s, %u CPUs online, this run on %d of them (its affinity mask: %s); UDP receive "
              "buffer default %s bytes (net.core.rmem_default), at most %s asked for (net.core.rmem_max; "
              "drone-video asks 1 MiB for its video socket, the bare relay keeps the default), pipe 64 KiB\n",
              u.sysname, u.release, std::thread::hardware_concurrency(), CPU_COUNT(&benchCpus),
              CpuListText(benchCpus).c_str(), sysctl("/proc/sys/net/core/rmem_default").c_str(),
              sysctl("/proc/sys/net/core/rmem_max").c_str());
  std::printf("CPUs: %s; caches: %s, so the quiet saturated-rate target is >= %.1fx\n", cpuNote.c_str(),
              cacheNote.c_str(), quietSatFloor);
  std::printf("scheduling: quiet rounds: every relay and its player at %s (--nice; --nice 0: the default), on a "
              "machine left alone; contended rounds: every relay and its player at nice 0, beside %d busy "
              "loop(s) at nice 0, one pinned to each of CPUs %s; the sender and the fake drone at %s "
              "throughout; the stage-probe rounds are quiet\n",
              niceNote.c_str(), CPU_COUNT(&relayCpus), CpuListText(relayCpus).c_str(), niceNote.c_str());
  std::printf("datagrams of %zu bytes from 192.168.10.1 to port 6038; payload %zu bytes; "
              "phases per round: idle %.1f s, %.0f/s for %.1f s, %.0f/s for %.1f s, flood %.1f s; "
              "drain %.1f s after each\n",
              bench::kDatagramSize, bench::kPayloadSize,
              static_cast<double>(s.slowNs + s.drainNs) / 1e9, s.slowRate,
              static_cast<double>(s.slowNs) / 1e9, s.fastRate, static_cast<double>(s.fastNs) / 1e9,
              static_cast<double>(s.floodNs) / 1e9, static_cast<double>(s.drainNs) / 1e9);
  std::fflush(stdout);

  std::vector<RoundResult> rounds;
  Pair quiet, contended;
  RoundResult diagProg, diagBare;
  BusyLoops::Facts busyFacts;
  const std::int64_t started = MonotonicNs();
  try {
    Bench b(s);
    // Counterbalanced: P B, B P, P B, ...
    auto alternate = [&](Load load, int count) {
      for (int i = 1; i <= count; ++i) {
        const Kind order[2] = {i % 2 ? Kind::Program : Kind::Bare, i % 2 ? Kind::Bare : Kind::Program};
        for (Kind k : order) {
          std::fprintf(stderr, "relay_bench: %s round %d, %s ...\n", LoadName(load), i, KindName(k));
          rounds.push_back(b.Run(k, load, i));
          (load == Load::Quiet ? quiet : contended).Of(k).Add(rounds.back());
        }
      }
    };
    alternate(Load::Quiet, s.rounds);
    if (stages) {
      for (Kind k : {Kind::Program, Kind::Bare}) {
        std::fprintf(stderr, "relay_bench: diagnostic round, %s with the stage probe ...\n", KindName(k));
        (k == Kind::Program ? diagProg : diagBare) = b.Run(k, Load::Quiet, 0, true);
      }
    }
    std::fprintf(stderr, "relay_bench: starting %d busy loop(s) on CPUs %s ...\n", CPU_COUNT(&relayCpus),
                 CpuListText(relayCpus).c_str());
    BusyLoops busy(relayCpus);
    alternate(Load::Contended, s.contendedRounds);
    busyFacts = busy.End();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_bench: %s\n", e.what());
    return 2;
  }

  PrintRounds(rounds, quiet, contended);

  // The figures of one load that the table and its targets use.
  struct Figures {
    double pMed, bMed, pP99, bP99, pCpu, bCpu, pSat, bSat, stickMean;
    std::uint64_t faults;
    explicit Figures(const Pair& x)
        : pMed(Percentile(x.prog.slowLat, 0.5)),
          bMed(Percentile(x.bare.slowLat, 0.5)),
          pP99(Percentile(x.prog.slowLat, 0.99)),
          bP99(Percentile(x.bare.slowLat, 0.99)),
          pCpu(x.prog.BestCpuPerDatagramNs()),
          bCpu(x.bare.BestCpuPerDatagramNs()),
          pSat(Median(x.prog.floodRates)),
          bSat(Median(x.bare.floodRates)),
          stickMean(Mean(x.prog.sticks)),
          faults(x.prog.framing + x.prog.slowDup + x.prog.slowReord + x.prog.fastDup + x.prog.fastReord +
                 x.prog.floodDup + x.prog.floodReord) {}
  };
  const Figures q(quiet), c(contended);
  auto verdict = [](bool ok) { return std::string(ok ? "holds" : "MISSED"); };
  const bool okSlowLoss = quiet.prog.slowLost == 0;
  const bool okFastLoss = quiet.prog.fastLost == 0;
  const bool okLat = q.bMed > 0 && q.pMed <= 1.5 * q.bMed;
  const bool okCpu = q.bCpu > 0 && q.pCpu <= 2.5 * q.bCpu;
  const bool okSat = q.bSat > 0 && q.pSat >= quietSatFloor * q.bSat;
  const bool okFaults = q.faults == 0;
  const bool okSticks = q.stickMean >= 20.0 * kMs && q.stickMean <= 20.5 * kMs;
  // Contended, at 10,000/s: at most 1% of what was sent, and at most the
  // bare relay's share plus 0.5% of it; the loss that the busy loops alone
  // cause is the bare relay's.
  const double bareFastShare = contended.bare.fastSent
                                   ? static_cast<double>(contended.bare.fastLost) /
                                         static_cast<double>(contended.bare.fastSent)
                                   : 1.0;
  const auto cFastAllowed = static_cast<std::uint64_t>(
      std::floor(std::min(0.01, bareFastShare + 0.005) * static_cast<double>(contended.prog.fastSent) + 1e-9));
  const bool okCSlowLoss = contended.prog.slowLost == 0;
  const bool okCFastLoss = contended.prog.fastSent > 0 && contended.bare.fastSent > 0 &&
                           contended.prog.fastLost <= cFastAllowed;
  const bool okCLat = c.bMed > 0 && c.pMed <= 2.0 * c.bMed;
  const bool okCSat = c.bSat > 0 && c.pSat >= 0.2 * c.bSat;
  const bool okCFaults = c.faults == 0;

  auto lost = [](std::uint64_t n, std::uint64_t of) {
    return Fmt("%llu / %llu", static_cast<unsigned long long>(n), static_cast<unsigned long long>(of));
  };
  // A figure of both relays with no target.
  auto plain = [](const std::string& p, const std::string& b, const std::string& ratio = "") {
    return Cells{p, b, ratio, "", ""};
  };
  auto us = [&](double p, double b) { return plain(Us(p), Us(b), Ratio(p, b)); };
  auto lat = [&](const Pair& x, bool slow, double pct) {
    return us(Percentile(slow ? x.prog.slowLat : x.prog.fastLat, pct),
              Percentile(slow ? x.bare.slowLat : x.bare.fastLat, pct));
  };

  std::printf("\nResults over %d quiet and %d contended round(s) of each relay (latencies and context switches "
              "pooled over the rounds of a load; CPU per datagram: the best round; flood rate: the median of "
              "the rounds):\n\n",
              s.rounds, s.contendedRounds);
  std::printf("%-42s %-51s | %s\n", "", Fmt("quiet (relays at %s)", niceNote.c_str()).c_str(),
              Fmt("contended (relays at nice 0, %d busy loop(s))", CPU_COUNT(&relayCpus)).c_str());
  const Cells heads{"drone-video", "bare relay", "ratio", "target", ""};
  Row("", heads, heads);
  Row("loss at 350/s (lost / sent)",
      {lost(quiet.prog.slowLost, quiet.prog.slowSent), lost(quiet.bare.slowLost, quiet.bare.slowSent), "", "0",
       verdict(okSlowLoss)},
      {lost(contended.prog.slowLost, contended.prog.slowSent),
       lost(contended.bare.slowLost, contended.bare.slowSent), "", "0", verdict(okCSlowLoss)});
  Row("loss at 10000/s (lost / sent)",
      {lost(quiet.prog.fastLost, quiet.prog.fastSent), lost(quiet.bare.fastLost, quiet.bare.fastSent), "", "0",
       verdict(okFastLoss)},
      {lost(contended.prog.fastLost, contended.prog.fastSent),
       lost(contended.bare.fastLost, contended.bare.fastSent), "",
       Fmt("<= %llu", static_cast<unsigned long long>(cFastAllowed)), verdict(okCFastLoss)});
  Row("  (contended: at most 1% of sent and the", {}, {});
  Row("   bare relay's share + 0.5% of sent)", {}, {});
  if (quiet.bare.fastLost > 0) {
    Row("  (the bare relay lost some quiet too: the", {}, {});
    Row("   machine could not hold 10000/s then)", {}, {});
  }
  Row("  socket drops at 10000/s (/proc/net/udp)",
      plain(Fmt("%ld", quiet.prog.fastDrops), Fmt("%ld", quiet.bare.fastDrops)),
      plain(Fmt("%ld", contended.prog.fastDrops), Fmt("%ld", contended.bare.fastDrops)));
  Row("bad, duplicated or reordered datagrams", {Fmt("%llu", static_cast<unsigned long long>(q.faults)), "", "", "0",
                                                 verdict(okFaults)},
      {Fmt("%llu", static_cast<unsigned long long>(c.faults)), "", "", "0", verdict(okCFaults)});
  auto switches = [&](const Pair& x) {
    return plain(Fmt("%.2f", x.prog.SwitchesPerDatagram()), Fmt("%.2f", x.bare.SwitchesPerDatagram()),
                 Ratio(x.prog.SwitchesPerDatagram(), x.bare.SwitchesPerDatagram()));
  };
  Row("context switches per datagram at 350/s", switches(quiet), switches(contended));
  auto idleSwitches = [&](const Pair& x) {
    return plain(Fmt("%.1f", x.prog.IdleSwitchRate() * 1e9), Fmt("%.1f", x.bare.IdleSwitchRate() * 1e9));
  };
  Row("  (net of the idle rate, per s)", idleSwitches(quiet), idleSwitches(contended));
  Row("latency at 350/s, median (us)", {Us(q.pMed), Us(q.bMed), Ratio(q.pMed, q.bMed), "<= 1.5x", verdict(okLat)},
      {Us(c.pMed), Us(c.bMed), Ratio(c.pMed, c.bMed), "<= 2x", verdict(okCLat)});
  Row("latency at 350/s, p99 (us)", us(q.pP99, q.bP99), us(c.pP99, c.bP99));
  Row("latency at 10000/s, median (us)", lat(quiet, false, 0.5), lat(contended, false, 0.5));
  Row("latency at 10000/s, p99 (us)", lat(quiet, false, 0.99), lat(contended, false, 0.99));
  Row("CPU per datagram at 350/s, best round (us)",
      {Us(q.pCpu), Us(q.bCpu), Ratio(q.pCpu, q.bCpu), "<= 2.5x", verdict(okCpu)}, us(c.pCpu, c.bCpu));
  Row("  median of the rounds (us)", us(quiet.prog.CpuPerDatagramNs(), quiet.bare.CpuPerDatagramNs()),
      us(contended.prog.CpuPerDatagramNs(), contended.bare.CpuPerDatagramNs()));
  Row("  pooled over rounds (us)", us(quiet.prog.PooledCpuPerDatagramNs(), quiet.bare.PooledCpuPerDatagramNs()),
      us(contended.prog.PooledCpuPerDatagramNs(), contended.bare.PooledCpuPerDatagramNs()));
  auto idleCpu = [&](const Pair& x) {
    return plain(Fmt("%.1f", x.prog.IdleCpuRate() * 1e6), Fmt("%.1f", x.bare.IdleCpuRate() * 1e6));
  };
  Row("  idle CPU subtracted, median (us per s)", idleCpu(quiet), idleCpu(contended));
  auto ticks = [&](const Pair& x) {
    return plain(Fmt("%ld | %ld", x.prog.slowTicks, x.prog.idleTicks),
                 Fmt("%ld | %ld", x.bare.slowTicks, x.bare.idleTicks));
  };
  Row("  /proc stat ticks, 350/s | idle", ticks(quiet), ticks(contended));
  Row("saturated delivered rate (datagrams/s)",
      {Fmt("%.0f", q.pSat), Fmt("%.0f", q.bSat), Ratio(q.pSat, q.bSat), Fmt(">= %.1fx", quietSatFloor),
       verdict(okSat)},
      {Fmt("%.0f", c.pSat), Fmt("%.0f", c.bSat), Ratio(c.pSat, c.bSat), ">= 0.2x", verdict(okCSat)});
  auto offered = [&](const Pair& x) {
    return plain(Fmt("%.0f", Median(x.prog.floodOffered)), Fmt("%.0f", Median(x.bare.floodOffered)));
  };
  Row("  offered by the sender (datagrams/s)", offered(quiet), offered(contended));
  auto floodCpu = [&](const Pair& x) { return us(Median(x.prog.floodCpuPer), Median(x.bare.floodCpuPer)); };
  Row("  CPU per delivered datagram, flood (us)", floodCpu(quiet), floodCpu(contended));
  Row("stick interval over 10 s, mean (ms)", {Ms(q.stickMean), "", "", "20.0-20.5", verdict(okSticks)},
      plain(Ms(c.stickMean), ""));
  auto sticks = [&](const Pair& x, double pct) { return plain(Ms(Percentile(x.prog.sticks, pct)), ""); };
  Row("stick interval over 10 s, p99 (ms)", sticks(quiet, 0.99), sticks(contended, 0.99));
  auto measured = [&](const Pair& x) {
    return plain(Fmt("%zu / %s", x.prog.sticks.size(), Ms(Percentile(x.prog.sticks, 1.0)).c_str()), "");
  };
  Row("  intervals measured / max (ms)", measured(quiet), measured(contended));
  auto floodSticks = [&](const Pair& x) {
    return plain(Fmt("%s | %s", Ms(Mean(x.prog.floodSticks)).c_str(), Ms(Percentile(x.prog.floodSticks, 0.99)).c_str()),
                 "");
  };
  Row("  during 10000/s + flood, mean | p99 (ms)", floodSticks(quiet), floodSticks(contended));

  for (const Pair* x : {&quiet, &contended}) {
    std::printf("\nChecks, %s: framing faults at the player: drone-video %llu, bare relay %llu; "
                "duplicates+reordered at 350/s: %llu, %llu; at 10000/s: %llu, %llu; in the flood: %llu, %llu",
                x == &quiet ? "quiet" : "contended", static_cast<unsigned long long>(x->prog.framing),
                static_cast<unsigned long long>(x->bare.framing),
                static_cast<unsigned long long>(x->prog.slowDup + x->prog.slowReord),
                static_cast<unsigned long long>(x->bare.slowDup + x->bare.slowReord),
                static_cast<unsigned long long>(x->prog.fastDup + x->prog.fastReord),
                static_cast<unsigned long long>(x->bare.fastDup + x->bare.fastReord),
                static_cast<unsigned long long>(x->prog.floodDup + x->prog.floodReord),
                static_cast<unsigned long long>(x->bare.floodDup + x->bare.floodReord));
  }
  std::printf("\nplayer command lines: drone-video \"%s\", bare relay \"%s\"\n",
              quiet.prog.argv.empty() ? "" : quiet.prog.argv.front().c_str(),
              quiet.bare.argv.empty() ? "" : quiet.bare.argv.front().c_str());
  for (const Pair* x : {&quiet, &contended}) {
    std::string exits;
    for (int e : x->prog.exits) {
      exits += (WIFEXITED(e) ? Fmt(" %d", WEXITSTATUS(e)) : Fmt(" signal %d", WTERMSIG(e)));
    }
    std::printf("drone-video exit statuses after SIGINT, %s:%s\n", x == &quiet ? "quiet" : "contended",
                exits.c_str());
    if (!x->prog.anomalies.empty()) {
      std::printf("drone-video printed %zu unexpected line(s) while measured (%s), first: %s\n",
                  x->prog.anomalies.size(), x == &quiet ? "quiet" : "contended", x->prog.anomalies.front().c_str());
    }
  }
  std::printf("busy loops of the contended rounds: %d, at nice %s, one on each of CPUs %s; each had %.0f%% of "
              "its CPU over the contended rounds (median; the least %.0f%%)\n",
              busyFacts.count, busyFacts.nices.c_str(), CpuListText(relayCpus).c_str(),
              100.0 * busyFacts.medianShare, 100.0 * busyFacts.minShare);
  const bool all = okSlowLoss && okFastLoss && okLat && okCpu && okSat && okFaults && okSticks && okCSlowLoss &&
                   okCFastLoss && okCLat && okCSat && okCFaults;
  if (stages) PrintStages(diagProg, diagBare);
  PrintThreads("drone-video, quiet rounds", quiet.prog);
  PrintThreads("bare relay, quiet rounds", quiet.bare);
  PrintThreads("drone-video, contended rounds", contended.prog);
  PrintThreads("bare relay, contended rounds", contended.bare);
  std::printf("  (flood CPU busy: the thread's CPU over the sending time, in %% of one CPU)\n");
  auto others = [](const Pair& x) {
    std::vector<double> v = x.prog.others;
    v.insert(v.end(), x.bare.others.begin(), x.bare.others.end());
    return v;
  };
  const std::vector<double> quietOthers = others(quiet), contendedOthers = others(contended);
  std::printf("\nOther load on this run's %d CPUs during the idle phases, in busy CPUs: quiet rounds median %.1f, "
              "max %.1f%s; contended rounds median %.1f, max %.1f (the %d busy loops included)\n",
              CPU_COUNT(&benchCpus), Median(quietOthers),
              *std::max_element(quietOthers.begin(), quietOthers.end()),
              Median(quietOthers) > 1.0 ? "  (busy machine: the quiet latencies and rates are noisy)" : "",
              Median(contendedOthers), *std::max_element(contendedOthers.begin(), contendedOthers.end()),
              busyFacts.count);
  std::printf("\nCaches: %s; the quiet saturated-rate target is >= %.1fx\n", cacheNote.c_str(), quietSatFloor);
  std::printf("Targets: %s (run took %.0f s)\n", all ? "all hold" : "NOT all hold",
              static_cast<double>(MonotonicNs() - started) / 1e9);
  return all ? 0 : 1;
}
