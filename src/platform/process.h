#pragma once
// Starting another program with a pipe to its standard input.
//
// Lookup (when the Command is made): a name without a colon, slash or
// backslash is looked for first in the current directory, then in each
// directory of the search path in order. On Windows each directory is tried
// with every executable extension appended (PATHEXT, lower-cased, each with a
// leading point; ".com", ".exe", ".bat", ".cmd" when PATHEXT is empty); on
// POSIX with the bare name. The first candidate that exists and is not a
// directory wins.
//
// The child gets the pipe's reading end as standard input, the null device
// as standard output and standard error, the parent's environment, working
// directory and console, and no other handle of the parent.
//
// Error texts:
//   not found:     exec: "mplayer": executable file not found in %PATH%
//   start failed:  fork/exec <path as found>: <system message>
//   pipe failed:   pipe: <system message>
//   write failed:  write |1: <system message>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// The writable end of a pipe to a child's standard input. Has one writer.
class PipeWriter {
 public:
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Blocks until every byte has been taken or the write has failed. A write
  // of no bytes goes to the system as well: Windows fails it once the reader
  // has gone, as it does every other write; Linux takes it whatever the
  // reader.
  Error Write(std::span<const std::uint8_t> data);
  Error Close();

  struct Impl;
  explicit PipeWriter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The lookup alone: the path as found, or the not-found error.
Result<std::string> LookPath(const std::string& name);

class Command {
 public:
  // Looks `name` up now; the outcome shows in StdinPipe or Start.
  Command(std::string name, std::vector<std::string> args);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Path() const { return path_; }  // as found; "" if not

  // Makes the pipe whose reading end becomes the child's standard input.
  Result<std::shared_ptr<PipeWriter>> StdinPipe();
  // Starts the program; closes the pipe's reading end on this side.
  Error Start();

  struct Impl;

 private:
  std::string name_;
  std::vector<std::string> args_;
  std::string path_;
  Error lookupErr_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
