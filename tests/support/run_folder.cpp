/*
 * Builds a folder tree from a list of entries, runs a command inside it in a forked child, and
 * turns a tree back into a map for comparison. Writing and reading share one encoding of
 * directories and links, so both can be described as plain strings. The child's output goes to two
 * files, which the parent reads only after waiting for the child.
 */
#include "run_folder.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace mixfit::testing {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFiles(const fs::path& directory, const std::vector<File>& files) {
  for (const File& file : files) {
    const fs::path path = directory / file.path;
    fs::create_directories(path.parent_path());
    if (file.bytes == kDirectory) {
      fs::create_directory(path);
    } else if (file.bytes.rfind(kLinkTo, 0) == 0) {
      fs::create_symlink(file.bytes.substr(kLinkTo.size()), path);
    } else {
      std::ofstream(path, std::ios::binary) << file.bytes;
    }
  }
}

std::map<std::string, std::string> snapshot(const fs::path& directory) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(directory);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), directory).string();
    // Links are tested first because is_directory follows them and would report a link to a
    // directory as a directory.
    if (it->is_symlink()) {
      entries[name] = kLinkTo + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      entries[name] = kDirectory;
    } else {
      entries[name] = readAll(it->path());
    }
  }
  return entries;
}

RunOutcome runIn(const fs::path& directory, const std::vector<std::string>& command,
                 const std::vector<std::string>& environment, unsigned hangDeadlineSeconds) {
  const std::string stem = (directory.parent_path() / directory.filename()).string();
  const std::string outputPath = stem + ".stdout", errorsPath = stem + ".stderr";
  std::vector<std::string> copies = command;
  std::vector<char*> argv;
  // The pointers refer into `copies`, which must stay unchanged until execv has used them.
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // The output files are opened before chdir, so a relative `directory` still resolves from the
    // caller's working directory.
    int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // Failed setup shows up as status 125 and a failed execv as 126; _exit skips the exit handlers
    // and stream buffers inherited from the parent.
    if (out < 0 || err < 0 || in < 0 || ::chdir(directory.c_str()) != 0) ::_exit(125);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const std::string& setting : environment) {
      // Only the first '=' splits, so A=b=c sets A to b=c.
      const std::size_t equals = setting.find('=');
      ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
    // A pending alarm survives execv.
    if (hangDeadlineSeconds > 0) ::alarm(hangDeadlineSeconds);
    ::execv(argv[0], argv.data());
    ::_exit(126);
  }
  RunOutcome run;
  int waitStatus = 0;
  if (child > 0 && ::waitpid(child, &waitStatus, 0) == child && WIFEXITED(waitStatus)) {
    run.status = WEXITSTATUS(waitStatus);
  }
  run.output = readAll(outputPath);
  run.errors = readAll(errorsPath);
  return run;
}

}  // namespace mixfit::testing
