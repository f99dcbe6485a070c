// Finding and starting a program with a pipe to its standard input. The
// program started is pipe_helper, copied into a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/udp.h"
#include "platform_test_util.h"
#include "support/isolation.h"

namespace {

namespace fs = std::filesystem;
using platformtest::Bytes;
using platformtest::kExeSuffix;
using platformtest::ScopedEnv;

std::string NotFound(const std::string& name) {
  return "exec: \"" + name + "\": executable file not found in %PATH%";
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// What pipe_helper tells of itself.
struct HelperInfo {
  long pid = -1;
  std::string cwd;
  std::vector<std::string> args;
  std::string stdio;  // POSIX only
  std::string fds;    // POSIX only: inherited descriptors above 2
};

HelperInfo ParseInfo(const std::string& text) {
  HelperInfo info;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "pid") info.pid = std::stol(value);
    if (key == "cwd") info.cwd = value;
    if (key == "arg") info.args.push_back(value);
    if (key == "stdio") info.stdio = value;
    if (key == "fds") info.fds = value;
  }
  return info;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Made absolute before the working directory changes.
  fs::path helper_ = fs::absolute(PIPE_HELPER_PATH);
  platformtest::TempDir dir_;
  platformtest::ScopedCwd cwd_{dir_.path()};
  // Nothing of the machine's own search path takes part.
  ScopedEnv path_{"PATH", (dir_.path() / "nowhere").string()};
#ifdef _WIN32
  ScopedEnv pathext_{"PATHEXT", ".COM;.EXE;.BAT;.CMD"};
#endif
  ScopedEnv out_{"DRONE_PIPE_HELPER_OUT", (dir_.path() / "out").string()};

  // Puts the helper into the current directory under `name`.
  void InstallHelper(const std::string& name) {
    fs::copy_file(helper_, dir_.path() / (name + kExeSuffix));
  }

  // Waits for the helper's file `out.<suffix>` and returns its content.
  std::optional<std::string> HelperFile(const std::string& suffix) {
    fs::path file = dir_.path() / ("out." + suffix);
    if (!platformtest::EventuallyTrue([&] { return fs::exists(file); })) {
      return std::nullopt;
    }
    return platformtest::ReadFile(file);
  }

  static void Reap([[maybe_unused]] long pid) {
#ifndef _WIN32
    int status = 0;
    ::waitpid(static_cast<pid_t>(pid), &status, 0);
#endif
  }
};

struct LookCase {
  const char* title;
  std::vector<std::string> files;  // made empty
  std::vector<std::string> dirs;
  std::vector<std::string> path;   // entries, relative to the temp dir
  std::string found;               // relative to the temp dir; "" not found
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.title; }

class LookPathTest : public ProcessTest,
                     public ::testing::WithParamInterface<LookCase> {};

TEST_P(LookPathTest, FindsTheFirstFileInOrder) {
  const LookCase& c = GetParam();
  for (const auto& d : c.dirs) fs::create_directories(dir_.path() / d);
  for (const auto& f : c.files) {
    fs::path file = dir_.path() / (f + kExeSuffix);
    fs::create_directories(file.parent_path());
    platformtest::WriteFile(file, "");
  }
  std::string path;
#ifdef _WIN32
  const char separator = ';';
#else
  const char separator = ':';
#endif
  for (const auto& entry : c.path) {
    if (!path.empty()) path += separator;
    path += (dir_.path() / entry).string();
  }
  platformtest::SetEnv("PATH", path);

  auto r = platform::LookPath("tool");
  if (c.found.empty()) {
    ASSERT_TRUE(r.err) << "found " << r.value;
    EXPECT_EQ(r.err.text(), NotFound("tool"));
    return;
  }
  ASSERT_FALSE(r.err) << r.err.text();
  fs::path expected = dir_.path() / (c.found + kExeSuffix);
  EXPECT_TRUE(fs::equivalent(r.value, expected))
      << r.value << " instead of " << expected;
#ifndef _WIN32
  // The path as found: "./tool" in the current directory, else the PATH
  // entry joined with the name.
  if (c.found == "tool") {
    EXPECT_EQ(r.value, "./tool");
  } else {
    EXPECT_EQ(r.value, expected.string());
  }
#endif

  platform::Command cmd("tool", {});
  EXPECT_EQ(cmd.Path(), r.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookPathTest,
    ::testing::Values(
        LookCase{"CurrentDirectoryFirst", {"tool", "a/tool"}, {}, {"a"}, "tool"},
        LookCase{"PathInOrder", {"a/tool", "b/tool"}, {}, {"a", "b"}, "a/tool"},
        LookCase{"PathInOtherOrder", {"a/tool", "b/tool"}, {}, {"b", "a"}, "b/tool"},
        LookCase{"DirectoriesAreSkipped", {"b/tool"}, {"tool", "a/tool"},
                 {"a", "b"}, "b/tool"},
        LookCase{"MissingDirectoriesAreSkipped", {"b/tool"}, {}, {"gone", "b"},
                 "b/tool"},
        LookCase{"NotFound", {"a/other", "tools"}, {"b"}, {"a", "b"}, ""}),
    [](const auto& p) { return std::string(p.param.title); });

TEST_F(ProcessTest, TheChildGetsEveryByteAndNothingElseOfOurs) {
  REQUIRE_ISOLATED_NETWORK();
  InstallHelper("fakeplayer");
  // Open sockets of ours must not reach the child.
  auto sock = platform::UdpSocket::Listen(platform::UdpAddr{});
  ASSERT_FALSE(sock.err) << sock.err.text();

  platform::Command cmd("fakeplayer", {"-fps", "25", "-"});
#ifndef _WIN32
  EXPECT_EQ(cmd.Path(), "./fakeplayer");
#endif
  auto pipe = cmd.StdinPipe();
  ASSERT_FALSE(pipe.err) << pipe.err.text();
  ASSERT_FALSE(cmd.Start()) << "start failed";
  platform::PipeWriter& in = *pipe.value;

  // More than a pipe holds, so that a write has to wait for the reader.
  std::string sent(3 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>((i * 131) >> 3);
  }
  EXPECT_FALSE(in.Write({}));
  auto err = in.Write(Bytes(sent));
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(in.Write(Bytes("end")));
  EXPECT_FALSE(in.Close());

  auto data = HelperFile("data");
  ASSERT_TRUE(data) << "the child never saw the end of its input";
  EXPECT_TRUE(*data == sent + "end") << "the child got " << data->size()
                                     << " bytes, not " << sent.size() + 3;
  auto infoText = HelperFile("info");
  ASSERT_TRUE(infoText);
  HelperInfo info = ParseInfo(*infoText);
  Reap(info.pid);

  EXPECT_EQ(info.args, (std::vector<std::string>{"fakeplayer", "-fps", "25", "-"}));
  EXPECT_TRUE(fs::equivalent(info.cwd, dir_.path())) << info.cwd;
#ifndef _WIN32
  EXPECT_EQ(info.stdio, "null");
  EXPECT_EQ(info.fds, "") << "descriptors inherited by the child";
#endif
}

TEST_F(ProcessTest, AWriteAfterTheChildHasGoneFailsAndTheProcessLives) {
  // As the program does first: SIGPIPE must not end us.
  platform::InstallEarlyInterruptExit();
  InstallHelper("fakeplayer");
  platform::Command cmd("fakeplayer", {"--exit"});
  auto pipe = cmd.StdinPipe();
  ASSERT_FALSE(pipe.err) << pipe.err.text();
  ASSERT_FALSE(cmd.Start());

  auto infoText = HelperFile("info");
  ASSERT_TRUE(infoText) << "the child did not start";
  Reap(ParseInfo(*infoText).pid);

  // Where the child's end cannot be waited for, it goes a little after its
  // last sign of life: write a byte at a time until a write fails.
  platform::Error err;
  EXPECT_TRUE(platformtest::EventuallyTrue([&] {
    err = pipe.value->Write(Bytes("x"));
    return static_cast<bool>(err);
  })) << "writes still succeed after the child has ended";
  EXPECT_TRUE(StartsWith(err.text(), "write |1: ")) << err.text();
#ifndef _WIN32
  EXPECT_EQ(err.text(), "write |1: Broken pipe");
#endif
  EXPECT_TRUE(pipe.value->Write(Bytes("again")));
#ifdef _WIN32
  // A write of no bytes reaches the system too, which reports the gone reader.
  auto empty = pipe.value->Write({});
  EXPECT_TRUE(empty) << "a write of no bytes was never handed to the system";
  EXPECT_TRUE(StartsWith(empty.text(), "write |1: ")) << empty.text();
#else
  // Linux takes a write of no bytes without looking at the reader.
  EXPECT_FALSE(pipe.value->Write({}));
#endif
}

TEST_F(ProcessTest, AClosedPipeRefusesWrites) {
  platform::Command cmd("fakeplayer", {});
  auto pipe = cmd.StdinPipe();
  ASSERT_FALSE(pipe.err) << pipe.err.text();
  // Nobody started: the bytes wait in the pipe.
  EXPECT_FALSE(pipe.value->Write({}));
  EXPECT_FALSE(pipe.value->Write(Bytes("abc")));
  ASSERT_FALSE(pipe.value->Close());
  auto err = pipe.value->Write(Bytes("abc"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.text(), "write |1: ")) << err.text();
}

TEST_F(ProcessTest, StartFailuresSayWhatFailed) {
  struct Case {
    const char* name;
    const char* content;  // of a file of that name; nullptr: no file
  };
  for (const Case& c : {Case{"nosuchplayer", nullptr},
                        Case{"notaprogram", "neither a program nor a script"}}) {
    SCOPED_TRACE(c.name);
    if (c.content != nullptr) {
      platformtest::WriteFile(dir_.path() / (std::string(c.name) + kExeSuffix),
                              c.content);
    }
    platform::Command cmd(c.name, {"-"});
    auto pipe = cmd.StdinPipe();
    ASSERT_FALSE(pipe.err) << pipe.err.text();
    auto err = cmd.Start();
    ASSERT_TRUE(err);
    if (c.content == nullptr) {
      EXPECT_EQ(cmd.Path(), "");
      EXPECT_EQ(err.text(), NotFound(c.name));
    } else {
      ASSERT_NE(cmd.Path(), "");
      EXPECT_TRUE(StartsWith(err.text(), "fork/exec " + cmd.Path() + ": "))
          << err.text();
    }
  }
}

}  // namespace
