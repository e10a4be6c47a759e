#include "cmd/commands.h"

int main(int argc, char** argv) {
  return vex::cmd::Execute(argc, argv);
}
