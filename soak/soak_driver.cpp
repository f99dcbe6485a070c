// The soak run: drone-video for a given number of minutes against a fake
// drone that links up and streams 1460-byte video datagrams at a steady
// rate, and a player (soak_player) that checks and counts what arrives.
// Once a minute it samples the program's resident memory; at the end it
// prints the first and last sample and the maximum, and the loss between
// the datagrams sent and the payloads the player got.
//
// Linux only; started by soak/run inside scripts/in-netns, and refuses to
// run anywhere but in such a private network.
//
//   soak_driver --program PATH --player PATH [--minutes N] [--rate PER_SECOND] [--keep]
//
// Exit status: 0 the run completed and every check held, 1 a check failed,
// 2 the run could not be carried out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "payload.h"
#include "support/packet_kind.h"
#include "support/shell_signals.h"
#include "support/udp_socket_stats.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "soak: " << why << "\n";
  std::exit(2);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Only the loopback device, which carries the drone's address: anything
// else means this is not the private network of scripts/in-netns.
void RequireIsolatedNetwork() {
  // /proc/self/net follows the network namespace; /sys/class/net need not.
  std::ifstream in("/proc/self/net/dev");
  if (!in) Fail("cannot read /proc/self/net/dev");
  std::string line;
  std::getline(in, line);  // two header lines
  std::getline(in, line);
  bool any = false;
  while (std::getline(in, line)) {
    std::string name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") {
      Fail("refusing to run outside a private network namespace (found the device " + name +
           "); start it through soak/run");
    }
    any = true;
  }
  if (!any) Fail("no network device at all");
}

sockaddr_in Addr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) Fail(std::string("bad address ") + ip);
  return a;
}

int BoundSocket(const char* ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a = Addr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Fail(std::string("bind ") + ip + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  return fd;
}

// Loss up to the kernel's drops at the video socket is not the program's;
// only loss beyond them is.
unsigned long long VideoSocketDrops() {
  return support::UdpSocketStats(6038).value_or(support::SocketStats{}).drops;
}

long VmRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The player's last report, key by key.
std::map<std::string, long long> PlayerReport(const fs::path& work) {
  std::map<std::string, long long> r;
  std::istringstream in(ReadFile(work / "player.report"));
  std::string key;
  long long value = 0;
  while (in >> key >> value) r[key] = value;
  return r;
}

// The drone's command port: it records what kinds of packet the program
// sends, so that the run can show the link stayed alive.
class Drone {
 public:
  Drone() : fd_(BoundSocket("192.168.10.1", 8889)) {
    thread_ = std::thread([this] { receive(); });
  }
  ~Drone() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.detach();  // a read may outlive the close; the process ends soon
  }

  void Answer() {
    sockaddr_in program = Addr("192.168.10.1", 8890);
    const char text[] = "conn_ack:";
    ::sendto(fd_, text, sizeof text - 1, 0, reinterpret_cast<sockaddr*>(&program), sizeof program);
  }

  std::atomic<unsigned long long> connRequests{0}, sticks{0}, dateTimes{0}, videoStarts{0},
      encoderRates{0}, other{0};

 private:
  void receive() {
    std::uint8_t b[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      auto size = static_cast<std::size_t>(n);
      switch (support::KindOf({b, size})) {
        case support::PacketKind::ConnectionRequest: ++connRequests; break;
        case support::PacketKind::Stick: ++sticks; break;
        case support::PacketKind::DateTime: ++dateTimes; break;
        case support::PacketKind::VideoStart: ++videoStarts; break;
        case support::PacketKind::EncoderRate: ++encoderRates; break;
        case support::PacketKind::Other: ++other; break;
      }
    }
  }

  int fd_;
  std::thread thread_;
};

class VideoSender {
 public:
  VideoSender() : fd_(BoundSocket("192.168.10.1", 0)), to_(Addr("192.168.10.1", 6038)) {}
  ~VideoSender() { ::close(fd_); }
  bool Send(std::uint32_t seq) {
    std::uint8_t d[soak::kDatagramSize];
    d[0] = 0xEE;
    d[1] = static_cast<std::uint8_t>(seq);
    soak::FillPayload(d + soak::kLeadSize, seq);
    return ::sendto(fd_, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
           static_cast<ssize_t>(sizeof d);
  }

 private:
  int fd_;
  sockaddr_in to_;
};

pid_t StartProgram(const std::string& program, const fs::path& work) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string out = (work / "program.out").string();
  std::string err = (work / "program.err").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  posix_spawnattr_t attr;
  support::InitShellSignals(attr);

  // Only the player in the working directory can be found.
  std::vector<std::string> env = {"PATH=" + (work / "empty-path").string(),
                                  "HOME=" + work.string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) Fail("cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

// Lines of the program's standard output, from the start to `upTo` bytes.
std::vector<std::string> OutLines(const fs::path& work, std::size_t upTo) {
  std::string text = ReadFile(work / "program.out").substr(0, upTo);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string DescribeStatus(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  return "killed by signal " + std::to_string(WTERMSIG(st));
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, player;
  double minutes = 10;
  double rate = 350;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--program") program = value();
    else if (a == "--player") player = value();
    else if (a == "--minutes") minutes = std::stod(value());
    else if (a == "--rate") rate = std::stod(value());
    else if (a == "--keep") keep = true;
    else Fail("unknown argument " + a);
  }
  if (program.empty() || player.empty()) Fail("--program and --player are needed");
  if (minutes <= 0 || rate <= 0) Fail("--minutes and --rate must be positive");
  RequireIsolatedNetwork();
  ::signal(SIGPIPE, SIG_IGN);
  // The player outlives the program by a moment; as its reaper we can wait
  // for its end and leave no zombie.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::string base = (fs::temp_directory_path() / "drone-soak.XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) Fail("mkdtemp failed");
  const fs::path work = base;
  fs::create_directories(work / "empty-path");
  fs::copy_file(player, work / "mplayer");
  fs::permissions(work / "mplayer", fs::perms::owner_all, fs::perm_options::add);

  Drone drone;
  VideoSender video;
  const pid_t pid = StartProgram(program, work);
  auto giveUp = [&](const std::string& why) {
    ::kill(pid, SIGKILL);
    WaitExit(pid, 10s);
    std::cerr << "soak: " << why << "; kept " << work << "\n";
    std::exit(2);
  };

  // Link-up. The program sends its connection request before its
  // "connected" handler exists, and an answer that comes before it is lost
  // by design: answer once the player runs, and again until "Connected".
  if (!WaitUntil([&] { return fs::exists(work / "player.report"); }, 30s)) {
    giveUp("the player did not start");
  }
  std::this_thread::sleep_for(300ms);
  if (!WaitUntil(
          [&] {
            static auto lastAnswer = Clock::time_point{};
            if (ReadFile(work / "program.out").find("Connected\n") != std::string::npos) return true;
            if (Clock::now() - lastAnswer > 3s) {
              drone.Answer();
              lastAnswer = Clock::now();
            }
            return false;
          },
          60s)) {
    giveUp("no \"Connected\"");
  }
  if (!WaitUntil([] { return support::UdpPortBound(6038); }, 30s)) {
    giveUp("nothing listens on the video port 6038");
  }

  // Until the first payload reaches the player: datagrams before the
  // "videoframe" handler registers are lost inside the program by design,
  // and are no part of the count.
  std::uint32_t next = 0;
  if (!WaitUntil(
          [&] {
            video.Send(next++);
            return WaitUntil([&] { return PlayerReport(work)["payloads"] > 0; }, 1500ms);
          },
          60s)) {
    giveUp("no video reached the player");
  }
  const std::uint32_t lastProbe = next - 1;
  // One more report for the probes that may still have been on their way.
  std::this_thread::sleep_for(1500ms);
  const long long probesReceived = PlayerReport(work)["payloads"];
  const unsigned long long dropsAtStart = VideoSocketDrops();
  const unsigned long long sticksAtStart = drone.sticks;

  std::printf("soak: %g minutes at %g datagrams/s of %zu bytes; working directory %s\n", minutes,
              rate, soak::kDatagramSize, work.c_str());
  std::printf("%6s %10s %12s %12s %12s %10s\n", "minute", "rss_kB", "sent", "received",
              "socket_drop", "sticks/s");

  std::vector<long> samples;
  const auto interval = std::chrono::nanoseconds(static_cast<long long>(1e9 / rate));
  const auto start = Clock::now();
  const auto end = start + std::chrono::nanoseconds(static_cast<long long>(minutes * 60e9));
  unsigned long long sendErrors = 0;
  unsigned long long sticksBefore = drone.sticks;
  auto sampledAt = start;
  auto sample = [&](int minute) {
    long rss = VmRssKb(pid);
    samples.push_back(rss);
    unsigned long long sticks = drone.sticks;
    auto now = Clock::now();
    double span = std::chrono::duration<double>(now - sampledAt).count();
    double perSecond = minute == 0 || span <= 0 ? 0.0 : static_cast<double>(sticks - sticksBefore) / span;
    sticksBefore = sticks;
    sampledAt = now;
    std::printf("%6d %10ld %12u %12lld %12llu %10.1f\n", minute, rss, next - 1 - lastProbe,
                PlayerReport(work)["payloads"] - probesReceived,
                VideoSocketDrops() - dropsAtStart, perSecond);
    std::fflush(stdout);
  };
  sample(0);
  int minute = 0;
  auto nextSample = start + 60s;
  for (std::uint64_t k = 0;; ++k) {
    auto due = start + k * interval;
    if (due >= end) break;
    if (due >= nextSample) {
      sample(++minute);
      nextSample += 60s;
    }
    std::this_thread::sleep_until(due);
    if (!video.Send(next++)) ++sendErrors;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) giveUp("the program ended during the run");
  }
  const std::uint32_t sent = next - 1 - lastProbe;

  // Until the player has what the program holds: the count stops growing.
  long long received = 0;
  {
    long long seen = -1;
    auto stableSince = Clock::now();
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      long long now = PlayerReport(work)["payloads"] - probesReceived;
      if (now != seen) {
        seen = now;
        stableSince = Clock::now();
      }
      if (now >= static_cast<long long>(sent) || Clock::now() - stableSince > 3s) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  sample(minute + 1);  // the last sample, at the end of the stream
  const unsigned long long socketDrops = VideoSocketDrops() - dropsAtStart;
  const unsigned long long sticks = drone.sticks - sticksAtStart;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Ctrl-C, then the end of the player's input.
  const std::size_t outBeforeInterrupt = ReadFile(work / "program.out").size();
  ::kill(pid, SIGINT);
  auto st = WaitExit(pid, 30s);
  if (!st) {
    ::kill(pid, SIGKILL);
    WaitExit(pid, 10s);
  }
  bool playerDone = WaitUntil([&] { return PlayerReport(work)["final"] == 1; }, 30s);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  auto report = PlayerReport(work);
  received = report["payloads"] - probesReceived;

  long first = samples.front();
  long last = samples.back();
  long max = *std::max_element(samples.begin(), samples.end());
  long long lost = static_cast<long long>(sent) - received;
  std::size_t otherLines = 0;
  for (const auto& l : OutLines(work, outBeforeInterrupt)) otherLines += l != "Connected";

  std::printf("\nresident memory: first %ld kB, last %ld kB, max %ld kB (%zu samples, one a minute)\n",
              first, last, max, samples.size());
  std::printf("datagrams sent: %u (after the first arrival), send errors: %llu\n", sent, sendErrors);
  std::printf("payloads received by the player: %lld\n", received);
  std::printf("loss: %lld (%.4f %%); dropped at the video socket by the kernel: %llu\n", lost,
              sent > 0 ? 100.0 * static_cast<double>(lost) / sent : 0.0, socketDrops);
  std::printf("player: %lld bytes skipped as not whole payloads, %lld numbers out of order, "
              "%lld numbers skipped\n",
              report["bad_bytes"], report["backwards"], report["gaps"]);
  std::printf("link: %.1f stick packets/s over the run, %llu video-start requests, %llu other "
              "datagrams\n",
              static_cast<double>(sticks) / seconds, drone.videoStarts.load(), drone.other.load());
  std::printf("program: %s after SIGINT; %zu lines other than \"Connected\" on standard output "
              "before it\n",
              st ? DescribeStatus(*st).c_str() : "did not end within 30 s of SIGINT (killed)",
              otherLines);

  bool ok = st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0 && playerDone &&
            report["bad_bytes"] == 0 && report["backwards"] == 0 && otherLines == 0 && lost >= 0 &&
            static_cast<unsigned long long>(lost) <= socketDrops + static_cast<unsigned long long>(sendErrors);
  if (!playerDone) std::printf("the player did not report the end of its input\n");
  if (lost >= 0 && static_cast<unsigned long long>(lost) > socketDrops + sendErrors) {
    std::printf("%llu payloads were lost past the kernel's socket drops: inside the program\n",
                static_cast<unsigned long long>(lost) - socketDrops - sendErrors);
  }
  std::printf("soak: %s\n", ok ? "ok" : "FAILED");
  if (ok && !keep) {
    std::error_code ec;
    fs::remove_all(work, ec);
  } else {
    std::printf("kept %s\n", work.c_str());
  }
  return ok ? 0 : 1;
}
