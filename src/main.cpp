/*
 * Runs the uninstaller when the arguments ask for it, otherwise the application.
 */
#include "src/lib.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (vbd::is_uninstall_requested(args)) return vbd::run_uninstall();
    return vbd::run(argc, argv);
}
