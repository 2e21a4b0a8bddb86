/*
 * Hands the command line to agent_main and returns its result.
 */
#include "runtime/app.hpp"

int main(int argc, char** argv) { return vantorel::agent_main(argc, argv); }
