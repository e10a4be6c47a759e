#include "cmd/commands.h"

int main(int argc, char** argv) {
  vex::cmd::Execute(argc, argv);
  return 0;
}
