#include "shell/run.h"

int main(int argc, char** argv) { return odb::shell::run(argc, argv); }
