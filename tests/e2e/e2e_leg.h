#pragma once
// What both end-to-end suites need to know of the leg they run on: the Linux
// program, or the Windows program under Wine.

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

#if E2E_WINE_LEG
inline constexpr bool kWine = true;
#else
inline constexpr bool kWine = false;
#endif

std::string EnvOr(const char* name, const std::string& fallback);
std::vector<std::string> ProgramArgv();
std::filesystem::path FakePlayerBinary();
const char* PlayerFileName();
std::string ReadLink(const std::filesystem::path& p);
std::string ReadFile(const std::filesystem::path& p);
std::string WineProblem();

}  // namespace e2e
