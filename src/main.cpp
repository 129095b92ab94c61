/*
 * Passes the process arguments straight to AppMain and returns its exit code.
 */
#include "app/AppMain.h"

int main(int argc, char** argv) { return parlivo::app::AppMain(argc, argv); }
