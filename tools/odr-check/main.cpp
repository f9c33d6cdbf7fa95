// tools/odr-check/main.cpp: a program that links every library, so that a link-time-optimised
// build of it (`make odr-check`) sees every type of every folder at once: two different
// classes of one name in one namespace fail that link (-Wodr) instead of crashing a program
// that one day links both.
#include "main/run.h"
#include "report/report.h"

int main() { return 0; }
