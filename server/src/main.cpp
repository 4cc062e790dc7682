#include "server_main.h"

int main(int argc, char** argv) { return ambrel::ambrelMain(argc, argv); }
