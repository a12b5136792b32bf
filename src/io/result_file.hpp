#pragma once

#include <cstddef>
#include <string>

namespace mixfit {

// The result file as the writer sees it: a sink of bytes that is, for the file system, either
// complete or absent.
//
// A regular result (or a result name that does not exist yet) is written to a new file with a
// short name (".mixfit-XXXXXX") in the folder of the result, and commit() renames that file over
// the result once every byte is written, synced and closed. A result name that is a symbolic
// link is resolved first: the new file goes into the folder of the link's final target and
// replaces that target, so the link stays. An existing result keeps its permission bits (and
// its owner, where the system allows); a new one gets 0666 less the umask. Until commit()
// succeeds the earlier result stays exactly as it was: on any failure, on destruction without
// commit(), and on SIGINT, SIGTERM or SIGHUP while the file is open, the new file is removed
// (the handler then ends the process by the same signal, with its default action).
//
// A result that exists and is not a regular file (a FIFO, a terminal, /dev/null, /dev/full) is
// written directly, as is an existing, writable result in a folder that forbids creating files
// or, being sticky, replacing another user's file (then written in place, truncated first).
//
// Errors are MixfitError "<path>: cannot create|write|close the result file (<reason>)".
// One ResultFile at a time per process: the signal handler knows one new file only.
class ResultFile {
public:
  // Opens the file that the result is written to. Throws MixfitError ("cannot create").
  explicit ResultFile(std::string path);
  // Writes to the process's standard output instead, which stays open; named "standard output"
  // in messages. Nothing is atomic there: the bytes go as they are written.
  struct StandardOutput {};
  explicit ResultFile(StandardOutput);
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;
  // Without commit(): closes the file and removes the new file, if there is one.
  ~ResultFile();

  // Writes all of `size` bytes. Throws MixfitError ("cannot write").
  void write(const char* data, std::size_t size);

  // Makes the written bytes the result: sync, close and rename for a new file, close for one
  // written directly. Throws MixfitError ("cannot write", "cannot close" or "cannot create");
  // the earlier result then stays as it was.
  void commit();

  // True when the bytes go to a new file that is renamed into place: no partial result is ever
  // visible, so the writer may gather lines into large blocks.
  bool replacesAtomically() const noexcept { return !temporaryPath_.empty(); }

  const std::string& path() const noexcept { return path_; }

private:
  [[noreturn]] void fail(const char* what, int error);
  void removeTemporary() noexcept;

  std::string path_;           // the name the messages use, as given
  std::string destination_;    // the file that is replaced: path_ with its links resolved
  std::string temporaryPath_;  // the new file, empty when writing directly
  int descriptor_ = -1;
  bool standardOutput_ = false;  // descriptor 1, never closed here
};

}  // namespace mixfit
