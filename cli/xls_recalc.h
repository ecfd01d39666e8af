#pragma once
// `vexaconv-xls recalc FILE`: recompute every formula and compare with the stored results.
int runRecalcCommand(int argc, char** argv);
