#include "e2e/e2e_leg.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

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
    return "WINEPREFIX is not set (run through scripts/in-netns --wine)";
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

}  // namespace e2e
