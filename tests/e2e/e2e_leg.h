#pragma once
// What both end-to-end suites need to know of the leg they run on (the Linux
// program, or the Windows program under Wine), and the fixture they share.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/program_run.h"
#include "support/fake_drone.h"

namespace e2e {

#if E2E_WINE_LEG
inline constexpr bool kWine = true;
#else
inline constexpr bool kWine = false;
#endif

// The one command that runs the Wine leg where it may run.
inline constexpr const char* kWineRun = "scripts/in-netns --wine ctest --preset wine-e2e";

std::string EnvOr(const char* name, const std::string& fallback);
std::vector<std::string> ProgramArgv();
std::filesystem::path FakePlayerBinary();
const char* PlayerFileName();
std::string ReadLink(const std::filesystem::path& p);
std::string ReadFile(const std::filesystem::path& p);
std::string WineProblem();

// Under Wine every process start costs about a second, and more on a busy
// machine; the bounds are generous on both legs.
inline constexpr auto kBound = 30s;

// The program under test with a fake drone and, in a working directory of
// its own, a fake player.
class ProgramTest : public ::testing::Test {
 protected:
  // `workName`: the start of the working directory's name, so that a kept
  // one tells which suite left it.
  explicit ProgramTest(const char* workName) : workName_(workName) {}

  void SetUp() override;
  void TearDown() override;
  // In TearDown, after any failure is reported and before the program is
  // killed: a player the test holds back must be let go, or it outlives
  // the program waiting.
  virtual void ReleasePlayer() {}

  void InstallFakePlayer();
  std::vector<std::string> Environment(const std::vector<std::string>& extra,
                                       const std::string& path) const;
  // `launcher`: a command that the program runs under (unshare, say).
  void StartProgram(const std::vector<std::string>& extraEnv = {}, bool combined = false,
                    const std::string& path = "",
                    const std::vector<std::string>& launcher = {});

  bool PlayerStarted() const;
  std::uintmax_t PlayerInputSize() const;
  void AnswerUntilConnected(bool playerInstalled = true);
  void WaitForMoreSticks(std::size_t n);

  std::filesystem::path work_;
  std::unique_ptr<support::FakeDrone> drone_;
  std::unique_ptr<ProgramRun> run_;
  int answers_ = 0;

 private:
  const char* workName_;
};

}  // namespace e2e
