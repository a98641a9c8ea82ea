#include "desktop/shell/shell_main.h"

int main(int argc, char** argv) { return quorbel::runQuorbel(argc, argv); }
