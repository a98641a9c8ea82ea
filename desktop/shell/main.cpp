#include "desktop/shell/shell_main.h"
#include "desktop/shell/version.h"

int main(int argc, char** argv) { return quorbel::runQuorbel(argc, argv, QUORBEL_VERSION); }
