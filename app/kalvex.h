// The run of kalvex: command line, the computation of pi, its text and the output file.
#pragma once

// Runs kalvex; returns the exit status (failures that end the process exit from inside).
int kalvex_run(int argc, char **argv);
