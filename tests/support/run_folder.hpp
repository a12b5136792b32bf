#pragma once
// Running a program in a folder of files made for one test: writing the files, running the
// program there with its standard streams caught, and reading back what it leaves.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mixfit::testing {

// File contents that stand for something other than bytes.
inline const std::string kDirectory = "<directory>";  // a directory of that name
inline const std::string kLinkTo = "<link>";          // kLinkTo + target: a symbolic link

struct File {
  std::string path;   // relative to the folder; missing parent folders are made
  std::string bytes;  // or kDirectory, or kLinkTo + target
};

std::string readAll(const std::filesystem::path& path);

void writeFiles(const std::filesystem::path& directory, const std::vector<File>& files);

// Every entry under `directory`: files by their bytes, links by kLinkTo + target, directories
// as kDirectory.
std::map<std::string, std::string> snapshot(const std::filesystem::path& directory);

struct RunOutcome {
  int status = -1;  // -1: the program did not exit normally (a signal, the hang deadline)
  std::string output, errors;
};

// Runs `command` (command[0] the program's path) in `directory`, with standard input from
// /dev/null, NAME=VALUE `environment` settings added, and standard output and error caught in
// files beside the folder. A run still going after `hangDeadlineSeconds` (0: none) is ended by
// an alarm and counts as a hang.
RunOutcome runIn(const std::filesystem::path& directory, const std::vector<std::string>& command,
                 const std::vector<std::string>& environment, unsigned hangDeadlineSeconds = 0);

}  // namespace mixfit::testing
