#include "e2e/e2e_leg.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "support/isolation.h"
#include "support/udp_socket_stats.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// --- the leg ---------------------------------------------------------------

std::vector<std::string> ProgramArgv() {
  if (kWine) {
    return {EnvOr("DRONE_E2E_WINE", "/usr/bin/wine"),
            EnvOr("DRONE_E2E_WINDOWS_BUILD", WINDOWS_BUILD_DIR) + "/src/app/drone-video.exe"};
  }
  return {EnvOr("DRONE_E2E_PROGRAM", DRONE_VIDEO_PATH)};
}

fs::path FakePlayerBinary() {
  if (kWine) {
    return fs::path(EnvOr("DRONE_E2E_WINDOWS_BUILD", WINDOWS_BUILD_DIR)) / "tests/e2e/fake_player.exe";
  }
  return FAKE_PLAYER_PATH;
}

const char* PlayerFileName() { return kWine ? "mplayer.exe" : "mplayer"; }

std::string ReadLink(const fs::path& p) {
  std::error_code ec;
  auto target = fs::read_symlink(p, ec);
  return ec ? std::string() : target.string();
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's sockets under Wine are the wineserver's: refuse to run it
// unless the server of our WINEPREFIX runs in this very network namespace.
std::string WineProblem() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || *prefix == '\0') {
    return "WINEPREFIX is not set";
  }
  std::string ourNet = ReadLink("/proc/self/ns/net");
  std::string want = std::string("WINEPREFIX=") + prefix;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(entry.path() / "comm").rfind("wineserver", 0) != 0) continue;
    std::string env = ReadFile(entry.path() / "environ");
    bool ours = false;
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      ours |= env.compare(at, end - at, want) == 0;
      at = end + 1;
    }
    if (ours && ReadLink(entry.path() / "ns/net") == ourNet) return "";
  }
  return std::string("no wineserver for ") + prefix + " runs in this network namespace";
}

// --- the fixture -----------------------------------------------------------

void ProgramTest::SetUp() {
  // The Wine leg has no launcher of its own: it lives in the namespace of
  // the ctest that runs it, which only `scripts/in-netns --wine` gives.
  REQUIRE_ISOLATED_NETWORK_RUN_BY(kWine ? kWineRun : "scripts/in-netns");
  if (kWine) {
    auto problem = WineProblem();
    ASSERT_EQ(problem, "") << "refusing to run the program under Wine (run the suite through "
                           << kWineRun << ")";
  }
  std::string base = (fs::temp_directory_path() / (std::string(workName_) + ".XXXXXX")).string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  work_ = base;
  fs::create_directories(work_ / "empty-path");
  fs::create_directories(work_ / "home");
  // Under Wine the sockets of the previous test's program are the shared
  // wineserver's, and it lets go of them a little after that program ends.
  ASSERT_TRUE(WaitUntil(
      [] { return !support::UdpPortBound(8890) && !support::UdpPortBound(6038); }, kBound))
      << "the program's ports are still taken from an earlier run";
  drone_ = std::make_unique<support::FakeDrone>();
  ASSERT_FALSE(drone_->StartError()) << drone_->StartError().text();
}

void ProgramTest::TearDown() {
  if (run_ && !run_->WaitExit(0ms) && !HasFailure()) {
    ADD_FAILURE() << "the program still ran at the end of the test; killed";
  }
  if (run_ && HasFailure()) {
    std::cerr << "program stdout:\n" << run_->Out().Dump() << "program stderr:\n"
              << run_->Err().Dump();
  }
  ReleasePlayer();
  run_.reset();
  drone_.reset();
  if (work_.empty()) return;
  if (HasFailure()) {
    std::cerr << "kept the working directory " << work_ << "\n";
  } else {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
}

void ProgramTest::InstallFakePlayer() {
  fs::copy_file(FakePlayerBinary(), work_ / PlayerFileName(), fs::copy_options::overwrite_existing);
  fs::permissions(work_ / PlayerFileName(), fs::perms::owner_all, fs::perm_options::add);
}

// The environment of the program: on Linux a search path that leads to
// an empty directory, so that only the player in the working directory can
// be found; under Wine the test's own (the prefix, the server), since
// Windows looks for programs on a path of its own.
std::vector<std::string> ProgramTest::Environment(const std::vector<std::string>& extra,
                                                  const std::string& path) const {
  std::vector<std::string> env;
  if (kWine) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (v.rfind("FAKE_PLAYER_", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
          v.rfind("WAYLAND_DISPLAY=", 0) == 0) {
        continue;
      }
      env.push_back(v);
    }
  } else {
    env.push_back("PATH=" + (path.empty() ? (work_ / "empty-path").string() : path));
    env.push_back("HOME=" + (work_ / "home").string());
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "TZ", "LANG"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void ProgramTest::StartProgram(const std::vector<std::string>& extraEnv, bool combined,
                               const std::string& path,
                               const std::vector<std::string>& launcher) {
  RunOptions o;
  o.argv = ProgramArgv();
  ASSERT_TRUE(fs::exists(o.argv.back())) << o.argv.back() << " is not built";
  o.argv.insert(o.argv.begin(), launcher.begin(), launcher.end());
  o.cwd = work_;
  o.env = Environment(extraEnv, path);
  o.combined = combined;
  std::string why;
  run_ = ProgramRun::Start(o, &why);
  ASSERT_TRUE(run_) << why;
}

bool ProgramTest::PlayerStarted() const { return fs::exists(work_ / "player-args.txt"); }

std::uintmax_t ProgramTest::PlayerInputSize() const {
  std::error_code ec;
  auto n = fs::file_size(work_ / "player-stdin.bin", ec);
  return ec ? 0 : n;
}

// The drone answers the connection request, once: the program holds what
// the link hears until its handlers are registered, so one answer, however
// early, is enough.
void ProgramTest::AnswerUntilConnected(bool playerInstalled) {
  ASSERT_TRUE(run_->Err().WaitForPrefix("", 9, kBound)) << "records 1-9 did not come";
  if (playerInstalled) {
    ASSERT_TRUE(WaitUntil([&] { return PlayerStarted(); }, kBound)) << "the player never started";
  }
  ASSERT_FALSE(drone_->Send("conn_ack:"));
  ++answers_;
  ASSERT_TRUE(run_->Out().WaitForLine("Connected", kBound)) << "no \"Connected\" after the answer";
}

// Waits until the stick loop has sent `n` more packets: a measure of time
// passing that the program itself provides.
void ProgramTest::WaitForMoreSticks(std::size_t n) {
  std::size_t now = drone_->Count(support::PacketKind::Stick);
  ASSERT_TRUE(drone_->WaitForCount(support::PacketKind::Stick, now + n, kBound))
      << "the stick packets stopped";
}

}  // namespace e2e
