/*
 * Hands the arguments to run_shell, whose result becomes the exit status.
 */
#include "app.hpp"

int main(int argc, char** argv) { return vantorel::shell::run_shell(argc, argv); }
