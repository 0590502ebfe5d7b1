// The main of a suite that needs nothing prepared before the application is built.
#include "app_tests.hpp"

int main(int argc, char** argv) { wexlor::desktop::run_app_tests(argc, argv); }
