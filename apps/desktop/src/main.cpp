/*
 * Enters the desktop start-up, which never returns to main.
 */
#include "run.hpp"

int main() { vantorel::desktop::run(); }
