// The entry of mixfit: the run (app/run.hpp) in this one process.

#include "app/run.hpp"

int main(int argc, char** argv) {
  mixfit::prepareProcess();
  mixfit::RunProcesses thisProcess;
  return mixfit::runProgram(thisProcess, argc, argv);
}
