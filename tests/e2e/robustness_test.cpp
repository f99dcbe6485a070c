// The program under hostile conditions: a storm of answers while it can
// start no more threads, a standard output that nobody reads, an interrupt
// before the robot waits for one, and a second one while the stop is held
// in a write. And the scheduling of its threads and of the player, which
// stays the one it was started with.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_leg.h"
#include "e2e/program_run.h"
#include "support/fake_drone.h"
#include "support/udp_socket_stats.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::PacketKind;

const std::string kRecord10 = "Stopping Robot drone ...";

// A pids cgroup that caps the tasks (processes and threads) of whatever
// joins it. Root is not held to RLIMIT_NPROC, but it is held to this.
class TaskLimit {
 public:
  explicit TaskLimit(int maxTasks) {
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      if (!fs::exists(fs::path(root) / "cgroup.procs")) continue;
      std::string dir = std::string(root) + "/drone-e2e-" + std::to_string(::getpid());
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        why_ += std::string(root) + ": " + std::strerror(errno) + "; ";
        continue;
      }
      std::ofstream max(dir + "/pids.max");
      max << maxTasks << std::flush;
      if (max) {
        dir_ = dir;
        return;
      }
      why_ += dir + "/pids.max cannot be written; ";
      ::rmdir(dir.c_str());
    }
  }
  ~TaskLimit() {
    if (dir_.empty()) return;
    // The program's player ends once its input closes, a moment after the
    // program: the group is empty only then.
    WaitUntil([&] { return ::rmdir(dir_.c_str()) == 0 || errno != EBUSY; }, 10s);
  }
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& Why() const { return why_; }

  // `argv`, run so that the process joins the group before it starts.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"/bin/sh", "-c",
                                    "echo $$ > '" + dir_ + "/cgroup.procs' && exec \"$@\"", "sh"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  std::string dir_;
  std::string why_;
};

// The system call a task sits in ("1" is write on x86-64), from /proc.
std::string SyscallOf(const fs::path& task) {
  std::string line = ReadFile(task / "syscall");
  return line.substr(0, line.find(' '));
}

std::string SyscallOf(pid_t pid) { return SyscallOf(fs::path("/proc") / std::to_string(pid)); }

// Whether the thread named `name` of process `pid` sits in a write.
bool ThreadInWrite(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    if (ReadFile(task.path() / "comm") == name + "\n" && SyscallOf(task.path()) == "1") {
      return true;
    }
  }
  return false;
}

// A task's scheduling as /proc shows it: its nice value and its policy.
struct Scheduling {
  int nice = 0;
  int policy = -1;
};
constexpr int kNormalPolicy = 0;  // SCHED_OTHER

// The name and scheduling of the task whose /proc directory is `dir`.
std::optional<std::pair<std::string, Scheduling>> SchedulingOf(const fs::path& dir) {
  const std::string stat = ReadFile(dir / "stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // The fields from the third (the state) on: nice is the 19th, the policy
  // the 41st.
  if (fields.size() < 39) return {};
  return std::pair{stat.substr(open + 1, close - open - 1),
                   Scheduling{std::stoi(fields[16]), std::stoi(fields[38])}};
}

std::map<std::string, Scheduling> ThreadsOf(pid_t pid) {
  std::map<std::string, Scheduling> out;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    if (auto s = SchedulingOf(task.path())) out[s->first] = s->second;
  }
  return out;
}

std::string Describe(const std::map<std::string, Scheduling>& threads) {
  std::string out;
  for (const auto& [name, s] : threads) {
    out += name + ": nice " + std::to_string(s.nice) + ", policy " + std::to_string(s.policy) + "\n";
  }
  return out;
}

class Robustness : public ProgramTest {
 protected:
  Robustness() : ProgramTest("drone-robust") {}

  RunOptions Options() const {
    RunOptions o;
    o.argv = ProgramArgv();
    o.cwd = work_;
    o.env = Environment({}, "");
    return o;
  }

  void Run(const RunOptions& o) {
    ASSERT_TRUE(fs::exists(ProgramArgv().back())) << ProgramArgv().back() << " is not built";
    std::string why;
    run_ = ProgramRun::Start(o, &why);
    ASSERT_TRUE(run_) << why;
  }

  void InterruptAndExpectRecord10() {
    run_->Interrupt();
    auto st = run_->WaitExit(kBound);
    ASSERT_TRUE(st) << "the program did not end within " << kBound.count() << " s of SIGINT";
    EXPECT_TRUE(st->exited && st->code == 0) << st->Describe();
    ASSERT_TRUE(run_->WaitOutputEnd());
    auto err = run_->Err().Lines();
    ASSERT_FALSE(err.empty());
    EXPECT_NE(err.back().find(kRecord10), std::string::npos) << run_->Err().Dump();
  }
};

// Every answer starts one more periodic task; at the task limit the starts
// that fail are printed, and the link, the other tasks and the stop go on.
TEST_F(Robustness, AStormOfAnswersAtTheThreadLimitCostsErrorLinesNotTheProgram) {
  if (kWine) GTEST_SKIP() << "the task limit is a Linux cgroup";
  constexpr int kTaskLimit = 300;
  constexpr int kAnswers = 400;
  TaskLimit limit(kTaskLimit);
  if (limit.Dir().empty()) GTEST_SKIP() << "no pids cgroup can be made here: " << limit.Why();

  InstallFakePlayer();
  RunOptions o = Options();
  o.argv = limit.Wrap(o.argv);
  Run(o);
  AnswerUntilConnected();

  const std::string refused = "start thread \"video start\": ";
  // One answer at a time, each taken up before the next, so that none is
  // lost in a full socket.
  for (int i = 0; i < kAnswers; ++i) {
    ASSERT_FALSE(drone_->Send("con"));
    std::size_t want = static_cast<std::size_t>(answers_ + i + 1);
    ASSERT_TRUE(run_->Out().WaitFor(
        [&](const std::vector<std::string>& out) {
          return static_cast<std::size_t>(std::count(out.begin(), out.end(), "Connected")) >= want;
        },
        kBound))
        << "answer " << i << " was not handled\n"
        << run_->Out().Dump();
  }
  // Every "Connected" but the ones whose task started prints its error.
  ASSERT_TRUE(run_->Out().WaitForPrefix(refused, 1, kBound)) << run_->Out().Dump();
  WaitForMoreSticks(10);
  const std::size_t connected = run_->Out().Count("Connected");
  const std::size_t failures = run_->Out().CountPrefix(refused);
  EXPECT_EQ(connected, static_cast<std::size_t>(answers_ + kAnswers));
  EXPECT_GT(failures, 0u);
  EXPECT_LT(failures, connected);
  for (const auto& line : run_->Out().Lines()) {
    if (line == "Connected") continue;
    EXPECT_EQ(line.rfind(refused, 0), 0u) << "an unexpected line: " << line;
  }
  std::cerr << "[ figures  ] " << connected << " \"Connected\", " << failures
            << " refused task starts under a limit of " << kTaskLimit << " tasks\n";

  // The link still answers: one more answer gets its date-and-time packet.
  const std::size_t dateTimes = drone_->Count(PacketKind::DateTime);
  ASSERT_FALSE(drone_->Send("con"));
  ASSERT_TRUE(drone_->WaitForCount(PacketKind::DateTime, dateTimes + 1, kBound));
  InterruptAndExpectRecord10();
}

// A standard output that nobody reads holds up the loop that prints to it,
// but neither standard error nor the stop.
TEST_F(Robustness, AStalledStandardOutputNeitherDelaysStandardErrorNorTheStop) {
  RunOptions o = Options();
  o.unreadOut = true;
  Run(o);
  ASSERT_TRUE(run_->Err().WaitForPrefix("", 9, kBound)) << "records 1-9 did not come";

  // Unknown messages of 2048 bytes print lines of about 8 KB each: a few
  // fill the pipe, and the response loop waits in its next write.
  Bytes unknown(2048, 0xEE);
  unknown[0] = 0xCC;
  unknown[5] = 0x99;
  unknown[6] = 0x00;
  const std::size_t capacity = run_->Capacity(1);
  ASSERT_GT(capacity, 0u);
  const std::size_t lines = capacity / 4096 + 4;
  for (std::size_t i = 0; i < lines; ++i) ASSERT_FALSE(drone_->Send(unknown));
  ASSERT_TRUE(WaitUntil([&] { return ThreadInWrite(run_->Pid(), "response loop"); }, kBound))
      << "the response loop does not wait in a write; standard output holds "
      << run_->Queued(1) << " of " << capacity << " bytes";
  // It stays there: a full pipe takes no more.
  WaitForMoreSticks(5);
  EXPECT_TRUE(ThreadInWrite(run_->Pid(), "response loop"));

  InterruptAndExpectRecord10();
  auto err = run_->Err().Lines();
  EXPECT_EQ(err.size(), 10u) << run_->Err().Dump();
}

// An interrupt while the program is still starting (here: its first record
// waits for a full standard error) ends it at once with status 2, without
// the stop.
TEST_F(Robustness, AnInterruptBeforeTheRobotWaitsEndsTheProgramWithStatus2) {
  if (kWine) GTEST_SKIP() << "the start is held in a write of the Linux program";
  RunOptions o = Options();
  o.unreadErr = true;
  o.fullErr = true;
  Run(o);
  ASSERT_TRUE(WaitUntil([&] { return SyscallOf(run_->Pid()) == "1"; }, kBound))
      << "the program's entry thread never waited in a write";
  run_->Interrupt();
  // The pipe is emptied meanwhile: a build whose runtime holds a signal back
  // until the blocked write returns (ThreadSanitizer) gets it then.
  std::string err;
  std::optional<ExitStatus> st;
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!(st = run_->WaitExit(100ms)) && std::chrono::steady_clock::now() < deadline) {
    err += run_->DrainUnread(2);
  }
  ASSERT_TRUE(st) << "the program did not end within " << kBound.count() << " s of SIGINT";
  EXPECT_TRUE(st->exited && st->code == 2) << st->Describe();
  err += run_->DrainUnread(2);
  EXPECT_EQ(err.find(kRecord10), std::string::npos) << "the stop ran";
  EXPECT_EQ(err.find("Starting work..."), std::string::npos);
}

// ThreadSanitizer's runtime holds a signal that comes during a write back
// until the write returns: under it, a program held in a write hears the
// interrupt only once the write goes through.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalWaitsForWrite = !kWine;
#else
constexpr bool kSignalWaitsForWrite = false;
#endif

// `drone-video 2>&1 | less`, with the pager paused and the player gone: the
// error line of each video datagram fills the one pipe, and the stop that
// the first Ctrl-C begins is held in its record. A second Ctrl-C ends the
// program at once with status 2.
TEST_F(Robustness, ASecondInterruptEndsAStopHeldByAFullOutputWithStatus2) {
  InstallFakePlayer();
  RunOptions o = Options();
  o.env = Environment({"FAKE_PLAYER_EXIT_AFTER=0"}, "");  // ends before it reads
  o.combined = true;
  o.unreadOut = true;
  Run(o);
  const pid_t pid = run_->Pid();
  const std::size_t capacity = run_->Capacity(1);
  ASSERT_GT(capacity, 0u);

  // Nothing of the program's output is read: the drone and the player's
  // files tell how far it has come.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(work_ / "player-exit.txt"); }, kBound))
      << "the player did not start and end";
  ASSERT_FALSE(drone_->Send("conn_ack:"));
  ASSERT_TRUE(drone_->WaitForCount(PacketKind::VideoStart, 1, kBound))
      << "the answer did not reach the connected handler";
  ASSERT_TRUE(WaitUntil([] { return support::UdpPortBound(6038); }, kBound))
      << "nothing listens on the video port 6038";

  // Each datagram costs a write error line of a few dozen bytes. Batches
  // paced by the program's own sticks, until the video handler waits in its
  // write with the pipe full: less room left than a line in each of its
  // pages, which take whole lines only.
  const Bytes datagram(102, 0x42);
  constexpr std::size_t kLongestLine = 128;
  auto stuck = [&] {
    return run_->Queued(1) + capacity / 4096 * kLongestLine > capacity &&
           ThreadInWrite(pid, "on videoframe");
  };
  for (std::size_t sent = 0; !stuck(); sent += 20) {
    ASSERT_LT(sent, 50000u) << "the video handler does not wait in a write with the pipe full: "
                            << "it holds " << run_->Queued(1) << " of " << capacity
                            << " bytes after " << sent << " datagrams";
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(drone_->SendVideo(datagram));
    WaitForMoreSticks(1);
  }
  // It stays there: the pipe takes no more while further datagrams come and
  // the link goes on.
  const std::size_t queued = run_->Queued(1);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(drone_->SendVideo(datagram));
  WaitForMoreSticks(10);
  ASSERT_EQ(run_->Queued(1), queued) << "the pipe still takes lines";
  ASSERT_TRUE(ThreadInWrite(pid, "on videoframe"));

  // The first Ctrl-C: the entry thread leaves its wait for the stop, whose
  // first step, the record, waits in a write as well. The link is not
  // halted (the sticks go on) and the program does not end.
  ASSERT_NE(SyscallOf(pid), "1") << "the entry thread writes before the interrupt";
  run_->Interrupt();
  ASSERT_TRUE(WaitUntil([&] { return SyscallOf(pid) == "1"; }, kBound))
      << "the entry thread did not begin the stop's record";
  WaitForMoreSticks(10);
  ASSERT_FALSE(run_->WaitExit(0ms)) << "the program ended on the first interrupt: "
                                    << run_->WaitExit(0ms)->Describe();
  EXPECT_EQ(run_->Queued(1), queued) << "the stop's record went through";

  // The second one ends it, with nothing read from the pipe.
  const auto second = std::chrono::steady_clock::now();
  run_->Interrupt();
  std::string held;
  std::optional<ExitStatus> st;
  if (kSignalWaitsForWrite) {
    auto deadline = second + kBound;
    while (!(st = run_->WaitExit(100ms)) && std::chrono::steady_clock::now() < deadline) {
      held += run_->DrainUnread(1);
    }
  } else {
    st = run_->WaitExit(kBound);
  }
  ASSERT_TRUE(st) << "the program did not end within " << kBound.count()
                  << " s of the second SIGINT";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - second);
  EXPECT_TRUE(st->exited && st->code == 2) << st->Describe();
  RecordProperty("ms_to_exit_after_second_interrupt", static_cast<int>(took.count()));

  // The pipe holds what a pager would show: the records of the start and
  // the error lines, on one stream; the stop's record only where the
  // runtime needed the pipe emptied to deliver the signal.
  held += run_->DrainUnread(1);
  EXPECT_NE(held.find("Starting work...\n"), std::string::npos);
  EXPECT_NE(held.find("\nwrite |1: "), std::string::npos);
  if (!kSignalWaitsForWrite) {
    EXPECT_EQ(held.find(kRecord10), std::string::npos) << "the stop's record went through";
  }
}

// No thread changes its scheduling: every one of them, and the player, runs
// with the nice value and the class the program was started with. A thread
// that lowered its weight or left the normal class would relay far worse
// while the player and other work keep the CPUs busy. The program starts
// at a nice value of its own here, so that a thread that resets its nice
// value shows as well as one that raises it.
TEST_F(Robustness, EveryThreadAndThePlayerKeepTheSchedulingTheProgramWasStartedWith) {
  if (kWine) GTEST_SKIP() << "thread scheduling is read from Linux's /proc";
  constexpr int kStartedAt = 3;
  InstallFakePlayer();
  RunOptions o = Options();
  o.argv.insert(o.argv.begin(), {"/usr/bin/nice", "-n", std::to_string(kStartedAt)});
  Run(o);
  AnswerUntilConnected();
  ASSERT_TRUE(WaitUntil([&] { return PlayerStarted(); }, kBound)) << "the player never started";
  const pid_t pid = run_->Pid();
  const auto own = SchedulingOf(fs::path("/proc") / std::to_string(pid));
  ASSERT_TRUE(own);
  const Scheduling given = own->second;
  ASSERT_EQ(given.policy, kNormalPolicy) << "the test runs the program in the normal class";
  ASSERT_EQ(given.nice, std::min(kStartedAt + getpriority(PRIO_PROCESS, 0), 19));

  // Every thread of the relay, once the link is up: the video loop and the
  // video-start task start after the answer.
  const char* roles[] = {"robot work", "bus fan-out", "on connected", "on videoframe",
                         "response loop", "stick loop", "video loop", "video start"};
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto t = ThreadsOf(pid);
        return std::all_of(std::begin(roles), std::end(roles),
                           [&](const char* r) { return t.count(r) > 0; });
      },
      kBound))
      << Describe(ThreadsOf(pid));
  for (const auto& [name, s] : ThreadsOf(pid)) {
    EXPECT_EQ(s.nice, given.nice) << name;
    EXPECT_EQ(s.policy, given.policy) << name;
  }

  const auto children = run_->Children();
  ASSERT_EQ(children.size(), 1u) << "the player";
  const auto player = SchedulingOf(fs::path("/proc") / std::to_string(children[0]));
  ASSERT_TRUE(player);
  EXPECT_EQ(player->second.nice, given.nice) << "the player's nice value";
  EXPECT_EQ(player->second.policy, given.policy) << "the player's policy";

  InterruptAndExpectRecord10();
}

}  // namespace
}  // namespace e2e
